/*
 * A table of callback URLs is run through AuthCallback::read, and each outcome is turned into a
 * short text and compared with the expected one. The text form lets four different outcome types
 * share one table. The rows are grouped by result: accepted tokens, texts that are no callback,
 * wrong hosts, and the right host without a usable token.
 */
#include "app/AuthCallback.h"

#include <gtest/gtest.h>

#include <string>

namespace folivar {
namespace {

// The outcome written as one comparable text.
std::string describe(const AuthCallback::Outcome& outcome) {
    // One overload per outcome type; std::visit does not compile if an alternative is left
    // unhandled.
    struct Describe {
        std::string operator()(const AuthCallback::NotACallback&) const { return "not a callback"; }
        std::string operator()(const AuthCallback::UnknownHost& value) const { return "unknown host " + value.host; }
        std::string operator()(const AuthCallback::Invalid& value) const { return "invalid " + value.url; }
        std::string operator()(const AuthCallback::Token& value) const {
            // The brackets keep an empty state apart from a missing one: "state=" gives "token [t]
            // state []", while no state item gives just "token [t]".
            return "token [" + value.value + "]" + (value.state ? " state [" + *value.state + "]" : "");
        }
    };
    return std::visit(Describe{}, outcome);
}

struct Case {
    const char* url;
    const char* expected;
};

TEST(AuthCallbackRead, SchemeHostAndFirstTokenAndStateItems) {
    // Item names and values are percent-decoded, so "%73tate=a%2Db" reads as state "a-b", but "+"
    // stays a plus. A bare "state" is passed over for a later "state=s2", whereas a bare "token"
    // makes the URL invalid even if a later item has a value. The host is matched decoded and
    // case-sensitively, so "a%75th" passes and "AUTH" does not, yet it is reported as written:
    // "a%0Ab" puts no line break into the text. "nil" stands for a URL without a host.
    const Case cases[] = {
        {"folivar://auth?token=aaa.bbb.ccc", "token [aaa.bbb.ccc]"},
        {"folivar://auth/?state=1&token=aaa.bbb.ccc&x=y", "token [aaa.bbb.ccc] state [1]"},
        {"folivar://auth?token=t&state=s1&state=s2", "token [t] state [s1]"},
        {"folivar://auth?token=t&state&state=s2", "token [t] state [s2]"},
        {"folivar://auth?token=t&state=", "token [t] state []"},
        {"folivar://auth?token=t&%73tate=a%2Db", "token [t] state [a-b]"},
        {"folivar://auth?token=first&token=second", "token [first]"},
        {"folivar://auth?token=", "token []"},
        {"folivar://auth?token=&token=second", "token []"},
        {"folivar://auth?%74oken=a%2Eb", "token [a.b]"},
        {"folivar://auth?token=a+b", "token [a+b]"},
        {"folivar://a%75th?token=t", "token [t]"},
        {"folivar://auth:9999?token=t", "token [t]"},
        // Other schemes and texts that are not URLs: nothing at all.
        {"https://auth?token=t", "not a callback"},
        {"FOLIVAR://auth?token=t", "not a callback"},
        {"folivar-app://auth?token=t", "not a callback"},
        {"/auth?token=t", "not a callback"},
        {"", "not a callback"},
        {"folivar://auth?token=a b", "not a callback"},
        // The scheme without the "auth" host.
        {"folivar://login?token=t", "unknown host login"},
        {"folivar://AUTH?token=t", "unknown host AUTH"},
        {"folivar://authx?token=t", "unknown host authx"},
        {"folivar://a%0Ab?token=t", "unknown host a%0Ab"},
        {"folivar:auth?token=t", "unknown host nil"},
        {"folivar:///auth?token=t", "unknown host nil"},
        {"folivar:", "unknown host nil"},
        // The host without a usable token.
        {"folivar://auth", "invalid folivar://auth"},
        {"folivar://auth?", "invalid folivar://auth?"},
        {"folivar://auth?code=t", "invalid folivar://auth?code=t"},
        {"folivar://auth?Token=t", "invalid folivar://auth?Token=t"},
        {"folivar://auth?token", "invalid folivar://auth?token"},
        {"folivar://auth#token=t", "invalid folivar://auth#token=t"},
        // A refused URL is logged, so a token in a later item must not appear in it.
        {"folivar://auth?token&token=secret.jwt.value", "invalid folivar://auth?token&token=***"},
        {"folivar://auth?token&x=1&%74oken=secret", "invalid folivar://auth?token&x=1&%74oken=***"},
    };
    for (const Case& c : cases) {
        // The URL is added to a failure message to identify the row, and the loop goes on to the
        // remaining rows after a mismatch.
        EXPECT_EQ(describe(AuthCallback::read(c.url)), c.expected) << c.url;
    }
}

}  // namespace
}  // namespace folivar
