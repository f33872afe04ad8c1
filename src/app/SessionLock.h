#pragma once

#include "platform/Executor.h"

#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <memory>

namespace folivar {

// One session switch at a time: start-up's first session and every sign-in, merge and
// sign-out hold the lock while they change the session and the signed-in user, so none of
// them sees another half done. Waiters get the lock in the order they asked for it.
//
// A main-actor object: acquire() and the guards are used on the executor it was made with.
// A Guard releases on destruction or release(), handing the lock straight to the next waiter.
class SessionLock {
    struct State;

public:
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept = default;
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }

        bool holds() const { return state_ != nullptr; }
        void release();

    private:
        friend class SessionLock;
        explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    explicit SessionLock(asio::any_io_executor executor);

    // Waits until the lock is free (or handed over), then holds it.
    Task<Guard> acquire();
    // Holds the lock when it is free; an empty guard otherwise.
    Guard tryAcquire();

private:
    // Shared with the guards, so one that outlives the lock's owner (a coroutine destroyed
    // when the program ends) still releases safely.
    struct State {
        asio::any_io_executor executor;
        bool held = false;
        std::deque<std::shared_ptr<asio::steady_timer>> waiters;
    };

    std::shared_ptr<State> state_;
};

}  // namespace folivar
