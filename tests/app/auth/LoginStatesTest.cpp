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

// The desktop's one folivar:// handler finds the instance that began a sign-in by its state:
// every state names its instance, and nothing but a state of that form names one.
TEST_F(LoginStatesTest, AStateNamesTheInstanceThatIssuedIt) {
    for (const std::string& instance : {std::string(), std::string("2"), std::string("a.b&c=d")}) {
        LoginStates issuing({}, instance);
        const std::string state = issuing.issue();
        EXPECT_EQ(LoginStates::instanceOf(state), instance) << state;
        EXPECT_TRUE(issuing.redeem(state));
    }
    const std::string random = "0f8fad5b-d9cb-469f-a165-70867728950e";
    struct Case {
        std::string state;
        std::optional<std::string> instance;
    };
    const Case cases[] = {
        {random, ""},
        {"2." + random, "2"},
        {"..." + random, ".."},
        {"." + random, std::nullopt},
        {"2" + random, std::nullopt},
        {"2.0F8FAD5B-D9CB-469F-A165-70867728950E", std::nullopt},
        {"2.0f8fad5b-d9cb-469f-a165-70867728950", std::nullopt},
        {"2.0f8fad5bd9cb-469f-a165-70867728950e0", std::nullopt},
        {"", std::nullopt},
        {"not-a-state", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(LoginStates::instanceOf(c.state), c.instance) << c.state;
}

// A sign-in or a sign-out ends the session a state was issued in: no state issued before
// forgetAll() is accepted after it, and one issued after it is.
TEST_F(LoginStatesTest, ForgetAllEndsEveryStateIssuedBefore) {
    const std::string first = states.issue();
    const std::string second = states.issue();
    const std::uint64_t generation = states.generation();
    states.forgetAll();
    EXPECT_NE(states.generation(), generation);
    EXPECT_FALSE(states.redeem(first));
    EXPECT_FALSE(states.redeem(second));
    const std::string later = states.issue();
    EXPECT_TRUE(states.redeem(later));
}

}  // namespace
}  // namespace folivar
