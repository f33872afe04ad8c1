#include "app/support/TestMainActor.h"

#include "platform/WorkerPool.h"

namespace folivar::test {

TestMainActor::TestMainActor() = default;

TestMainActor::~TestMainActor() {
    // Let queued hops back from the core finish before the core thread stops, so no coroutine
    // is destroyed halfway on the wrong thread. A job on the shared worker pool (the start-up
    // update check's download) resumes its caller on the core executor when it ends, so the
    // pool must also have been idle for a moment: the check may still be on its way there. A
    // transfer that never answers is given up on after a while.
    auto quietSince = std::chrono::steady_clock::now();
    runUntil(
        [&] {
            auto now = std::chrono::steady_clock::now();
            if (!WorkerPool::waitUntilIdle(std::chrono::milliseconds(0))) quietSince = now;
            return now - quietSince >= std::chrono::milliseconds(50);
        },
        std::chrono::seconds(5));
    // Then the core thread ends, and the main context (with the coroutines still waiting, and
    // the objects they hold) goes while nothing runs beside it and the core context still
    // exists.
    core_.stop();
}

bool TestMainActor::runUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (context_.stopped()) context_.restart();
        context_.run_one_for(std::chrono::milliseconds(5));
    }
    return true;
}

void TestMainActor::runFor(std::chrono::milliseconds duration) {
    auto deadline = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < deadline) {
        if (context_.stopped()) context_.restart();
        context_.run_one_for(std::chrono::milliseconds(5));
    }
}

}  // namespace folivar::test
