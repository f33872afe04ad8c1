#include "support/ForkedChild.h"

#include <sys/wait.h>
#include <unistd.h>

namespace folivar::test {

bool runInForkedChild(const std::function<void()>& work) {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        int status = 0;
        try {
            work();
        } catch (...) {
            status = 1;
        }
        // No exit handlers or static destructors: they belong to the parent.
        ::_exit(status);
    }
    int status = -1;
    if (::waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace folivar::test
