#include "app/support/TestMainActor.h"

namespace folivar::test {

TestMainActor::TestMainActor() = default;

TestMainActor::~TestMainActor() {
    // Let queued hops back from the core finish before the core thread stops, so no coroutine
    // is destroyed halfway on the wrong thread.
    runFor(std::chrono::milliseconds(20));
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
