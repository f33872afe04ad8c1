/*
 * Keeps the bound thread in one atomic id that the first caller claims, and ends the process when
 * a debug check fails.
 */
#include "platform/ActorChecker.h"

#include <cstdio>
#include <cstdlib>

namespace folivar {

bool ActorChecker::calledOnBoundThread() const {
    const std::thread::id self = std::this_thread::get_id();
    // A default id stands for no thread, so the exchange succeeds just while unbound, and two
    // racing threads cannot both bind.
    std::thread::id expected;
    // Binds when unbound; otherwise `expected` receives the bound thread.
    if (owner_.compare_exchange_strong(expected, self, std::memory_order_relaxed)) return true;
    return expected == self;
}

void ActorChecker::failOffExecutor() const {
    std::fprintf(stderr, "%s called off its executor: an actor runs on one executor only\n", actor_);
    std::fflush(stderr);
    std::abort();
}

}  // namespace folivar
