/*
 * Checks that a checker binds to the thread that first asks, that detach() clears this binding,
 * and that check() aborts on a foreign thread in debug builds only. The last test exists in two
 * forms, chosen by NDEBUG.
 */
#include "platform/ActorChecker.h"

#include <gtest/gtest.h>

#include <thread>

namespace folivar {
namespace {

// The join makes the thread's write to result visible before it is read. Call this on a bound
// checker: an unbound one would bind to the short-lived thread.
bool calledFromOtherThread(const ActorChecker& checker) {
    bool result = true;
    std::thread([&] { result = checker.calledOnBoundThread(); }).join();
    return result;
}

TEST(ActorChecker, BindsToTheThreadOfTheFirstCallNotOfConstruction) {
    ActorChecker* checker = nullptr;
    std::thread([&] { checker = new ActorChecker("Sample"); }).join();

    EXPECT_TRUE(checker->calledOnBoundThread());
    EXPECT_TRUE(checker->calledOnBoundThread());
    EXPECT_FALSE(calledFromOtherThread(*checker));
    checker->check();  // on the bound thread: never aborts
    delete checker;
}

TEST(ActorChecker, DetachLetsTheNextCallBindAfresh) {
    ActorChecker checker("Sample");
    EXPECT_TRUE(checker.calledOnBoundThread());
    checker.detach();
    bool boundElsewhere = false;
    std::thread([&] { boundElsewhere = checker.calledOnBoundThread(); }).join();
    EXPECT_TRUE(boundElsewhere);
    // The binding now belongs to the other thread, so the test's own thread is the stranger.
    EXPECT_FALSE(checker.calledOnBoundThread());
}

#ifndef NDEBUG
TEST(ActorCheckerDeathTest, DebugBuildsAbortOnACallFromAnotherThread) {
    // This style runs the death statement in a freshly started test process, which suits a
    // statement that starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            ActorChecker checker("StoreManager");
            checker.check();
            std::thread([&] { checker.check(); }).join();
        },
        "StoreManager called off its executor");
}
#else
TEST(ActorChecker, ReleaseBuildsDoNotCheck) {
    ActorChecker checker("StoreManager");
    EXPECT_TRUE(checker.calledOnBoundThread());
    std::thread([&] { checker.check(); }).join();  // would abort in a debug build
    EXPECT_FALSE(calledFromOtherThread(checker));  // a call from elsewhere is still seen, only not acted on
}
#endif

}  // namespace
}  // namespace folivar
