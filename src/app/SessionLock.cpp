/*
 * Implements a coroutine lock that passes ownership from a guard directly to the next waiter.
 * `held` is cleared only when a release finds an empty queue, so tryAcquire() cannot slip in ahead
 * of a waiting acquire().
 */
#include "app/SessionLock.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace folivar {

SessionLock::SessionLock(asio::any_io_executor executor) : state_(std::make_shared<State>()) {
    state_->executor = std::move(executor);
}

SessionLock::Guard& SessionLock::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

void SessionLock::Guard::release() {
    // Moving the pointer out empties the guard first, so a repeated release() stops at the null
    // check.
    auto state = std::move(state_);
    if (!state) return;
    if (state->waiters.empty()) {
        state->held = false;
        return;
    }
    // The lock stays held: it passes to the first waiter, whose wait ends with this cancel.
    auto next = std::move(state->waiters.front());
    state->waiters.pop_front();
    next->cancel();
}

SessionLock::Guard SessionLock::tryAcquire() {
    if (state_->held) return Guard();
    state_->held = true;
    return Guard(state_);
}

Task<SessionLock::Guard> SessionLock::acquire() {
    auto state = state_;
    if (!state->held) {
        state->held = true;
        co_return Guard(state);
    }
    // With an expiry of max() only cancel() is expected to end the wait; redirect_error turns that
    // cancellation into an ignored code instead of an exception.
    auto turn = std::make_shared<asio::steady_timer>(state->executor, asio::steady_timer::time_point::max());
    state->waiters.push_back(turn);
    boost::system::error_code handedOver;
    co_await turn->async_wait(asio::redirect_error(asio::use_awaitable, handedOver));
    co_return Guard(state);
}

}  // namespace folivar
