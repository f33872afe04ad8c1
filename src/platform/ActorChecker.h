#pragma once

#include <atomic>
#include <thread>

namespace folivar {

// Checks that an actor's entry points run on its executor. The first checked call binds the
// checker to the thread it runs on (the one thread of the core executor); every later call
// must come from that same thread. Construction does not bind, because actors are often built
// elsewhere (by the shell, on a worker) before their first operation.
//
// Only debug builds check: check() then aborts with the actor's name when called from another
// thread. Release builds compile the calls away, so entry points may call check() freely.
class ActorChecker {
public:
    // `actor` names the actor in the failure message; a string literal.
    explicit ActorChecker(const char* actor) : actor_(actor) {}

    // A copy belongs to a new actor, bound by its own first checked call.
    ActorChecker(const ActorChecker& other) : actor_(other.actor_) {}
    ActorChecker& operator=(const ActorChecker&) { return *this; }

    void check() const {
#ifndef NDEBUG
        if (!calledOnBoundThread()) failOffExecutor();
#endif
    }

    // Whether the calling thread is the bound one; binds to it when none is bound yet.
    bool calledOnBoundThread() const;

    // Forgets the bound thread, so that the next checked call binds afresh.
    void detach() { owner_.store(std::thread::id(), std::memory_order_relaxed); }

private:
    [[noreturn]] void failOffExecutor() const;

    const char* actor_;
    mutable std::atomic<std::thread::id> owner_{};
};

}  // namespace folivar
