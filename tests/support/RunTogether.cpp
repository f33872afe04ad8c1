/*
 * Spawns the operations as coroutines on one context and drives it by hand until each completion
 * handler has run, noting per operation whether an exception ended it.
 */
#include "support/RunTogether.h"

#include <boost/asio/co_spawn.hpp>

#include <exception>

namespace folivar::test {

std::vector<bool> runTogether(std::vector<Task<void>> operations) {
    auto& context = threadContext();
    std::vector<bool> failed(operations.size());
    std::size_t finished = 0;
    for (std::size_t i = 0; i < operations.size(); ++i) {
        asio::co_spawn(context, std::move(operations[i]), [&failed, &finished, i](std::exception_ptr failure) {
            failed[i] = failure != nullptr;
            ++finished;
        });
    }
    while (finished < failed.size()) {
        // A context that ran out of work is stopped, and run_one() would then return at once.
        if (context.stopped()) context.restart();
        context.run_one();
    }
    return failed;
}

}  // namespace folivar::test
