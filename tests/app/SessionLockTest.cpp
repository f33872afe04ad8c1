/*
 * Checks that a coroutine lock admits one holder at a time, in the order of asking. Test
 * coroutines share a single-threaded context and write to a common trace, so any overlap shows as
 * interleaved entries. Ownership lies in a guard, which gives the lock up on release or
 * destruction.
 */
#include "app/SessionLock.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace folivar {
namespace {

// Yields to the executor once, so other coroutines may run in between.
Task<void> yieldOnce() {
    auto executor = co_await asio::this_coro::executor;
    // Posting queues the continuation behind handlers that are already waiting, which gives them a
    // chance to run.
    co_await asio::post(executor, asio::use_awaitable);
}

// One holder: records its start and end with two yields in between.
Task<void> holder(SessionLock& lock, std::vector<std::string>& trace, std::string name) {
    // The guard lives in the coroutine frame, so the lock stays taken across both yields and is
    // freed when the coroutine ends.
    SessionLock::Guard turn = co_await lock.acquire();
    trace.push_back(name + " in");
    co_await yieldOnce();
    co_await yieldOnce();
    trace.push_back(name + " out");
}

TEST(SessionLock, HoldersRunOneAtATimeInTheOrderTheyAsked) {
    asio::io_context context;
    SessionLock lock(context.get_executor());
    std::vector<std::string> trace;
    for (const char* name : {"a", "b", "c"}) asio::co_spawn(context, holder(lock, trace, name), asio::detached);
    context.run();
    EXPECT_EQ(trace, (std::vector<std::string>{"a in", "a out", "b in", "b out", "c in", "c out"}));
}

TEST(SessionLock, ATakenLockMakesTheNextHolderWaitUntilItIsReleased) {
    asio::io_context context;
    SessionLock lock(context.get_executor());
    std::vector<std::string> trace;
    SessionLock::Guard first = lock.tryAcquire();
    ASSERT_TRUE(first.holds());
    EXPECT_FALSE(lock.tryAcquire().holds());
    asio::co_spawn(context, holder(lock, trace, "b"), asio::detached);
    // A bounded run, since the waiting holder cannot finish yet.
    context.run_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(trace.empty());

    first.release();
    // A context that ran out of work stays stopped, and run() would return at once without this
    // call.
    context.restart();
    context.run();
    EXPECT_EQ(trace, (std::vector<std::string>{"b in", "b out"}));
    EXPECT_TRUE(lock.tryAcquire().holds()) << "free again after the last holder";
}

}  // namespace
}  // namespace folivar
