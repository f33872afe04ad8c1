#include "support/KilledSaves.h"

#include <chrono>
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
    // Rounds until one lands mid-save, for up to a minute: how often one does depends on how
    // the machine's load spreads the saves' steps, not on the code under test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto before = temporaryFiles(folder);
        int started[2];
        if (::pipe(started) != 0) break;
        const pid_t saver = ::fork();
        if (saver < 0) break;
        if (saver == 0) {
            ::close(started[0]);
            for (int n = 0;; ++n) {
                save(n);
                if (n == 0 && ::write(started[1], "s", 1) != 1) ::_exit(1);
            }
        }
        ::close(started[1]);
        // The kill comes at a random moment of the saves, however long the process took to
        // start (a forked sanitizer build on a busy machine can take longer than the delay).
        char byte = 0;
        const bool saving = ::read(started[0], &byte, 1) == 1;
        ::close(started[0]);
        if (saving) ::usleep(random() % 5000);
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
