#include "support/KilledSaves.h"

#include <csignal>
#include <random>

#include <sys/wait.h>
#include <unistd.h>

namespace folivar::test {

std::set<std::string> temporaryFiles(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with(".tmp-")) names.insert(entry.path().filename().string());
    }
    return names;
}

std::set<std::string> killSavesUntilOneIsLeft(const std::filesystem::path& folder, const std::function<void(int)>& save) {
    std::mt19937 random(7);
    for (int round = 0; round < 500; ++round) {
        const auto before = temporaryFiles(folder);
        const pid_t saver = ::fork();
        if (saver < 0) break;
        if (saver == 0) {
            for (int n = 0;; ++n) save(n);
        }
        ::usleep(1000 + random() % 20000);
        ::kill(saver, SIGKILL);
        ::waitpid(saver, nullptr, 0);
        std::set<std::string> left;
        for (const auto& name : temporaryFiles(folder)) {
            if (!before.contains(name)) left.insert(name);
        }
        if (!left.empty()) return left;
    }
    return {};
}

}  // namespace folivar::test
