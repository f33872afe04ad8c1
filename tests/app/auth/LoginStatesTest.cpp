#include "app/auth/LoginStates.h"

#include <gtest/gtest.h>

#include <set>

namespace folivar {
namespace {

using namespace std::chrono_literals;

class LoginStatesTest : public ::testing::Test {
protected:
    std::chrono::steady_clock::time_point now{};
    LoginStates states{[this] { return now; }};
};

TEST_F(LoginStatesTest, AnIssuedStateIsAcceptedOnceAndAnUnknownOneNever) {
    const std::string state = states.issue();
    EXPECT_FALSE(states.redeem("not-issued"));
    EXPECT_FALSE(states.redeem(""));
    EXPECT_TRUE(states.redeem(state));
    EXPECT_FALSE(states.redeem(state)) << "a state is used once";
}

TEST_F(LoginStatesTest, AStateIsAcceptedForTenMinutesFromItsIssue) {
    struct Case {
        std::chrono::seconds age;
        bool accepted;
    };
    for (const Case& c : {Case{0s, true}, Case{599s, true}, Case{600s, true}, Case{601s, false}, Case{3600s, false}}) {
        now = {};
        const std::string state = states.issue();
        now += c.age;
        EXPECT_EQ(states.redeem(state), c.accepted) << c.age.count();
    }
}

TEST_F(LoginStatesTest, EachSignInGetsItsOwnUnguessableState) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string state = states.issue();
        EXPECT_GE(state.size(), 32u);
        EXPECT_TRUE(seen.insert(state).second);
    }
    // Redeeming one leaves the others usable.
    EXPECT_TRUE(states.redeem(*seen.begin()));
    EXPECT_TRUE(states.redeem(*seen.rbegin()));
}

}  // namespace
}  // namespace folivar
