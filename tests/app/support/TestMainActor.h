#pragma once

#include "platform/Executor.h"

#include <chrono>
#include <functional>

namespace folivar::test {

// The main actor of tests without a display: an io_context run by the test thread, beside a
// real core executor thread, so AppState and the screen models hop between two threads as
// they do in the program. Work runs only inside runUntil() and runFor().
class TestMainActor {
public:
    TestMainActor();
    ~TestMainActor();
    TestMainActor(const TestMainActor&) = delete;
    TestMainActor& operator=(const TestMainActor&) = delete;

    asio::any_io_executor executor() { return context_.get_executor(); }
    asio::any_io_executor coreExecutor() { return core_.executor(); }

    // Runs main-actor work until `condition` holds (checked between steps) or `limit` passes;
    // returns whether the condition holds.
    bool runUntil(const std::function<bool()>& condition,
                  std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Runs main-actor work for `duration`.
    void runFor(std::chrono::milliseconds duration);
    // Runs `task` on the main actor to its end and returns its result (rethrows its error).
    template <class T>
    T run(Task<T> task) {
        return runSync(context_, std::move(task));
    }

private:
    // The core is declared first so it goes last: main-actor coroutines still waiting when the
    // test ends hold core objects (a sync engine's socket) that need the core's context.
    CoreExecutor core_;
    asio::io_context context_;
};

}  // namespace folivar::test
