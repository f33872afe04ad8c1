#include "app/auth/LoginBannerModel.h"
#include "app/support/AppStateFixture.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

namespace folivar {
namespace {

// The banner opens the login page of whichever auth server the state is configured with, a base
// path included, with a fresh one-time state that the program accepts back once, and writes
// nothing while doing so.
TEST(LoginBannerModel, SignInOpensTheConfiguredLoginPageInTheBrowser) {
    struct Case {
        const char* authURL;
        const char* loginPage;
    };
    const Case cases[] = {
        {"http://127.0.0.1:3001", "http://127.0.0.1:3001/login?callback=folivar://auth"},
        {"https://auth.example.com/base/", "https://auth.example.com/base/login?callback=folivar://auth"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.authURL);
        test::AppStateFixture fixture;
        ServerConfiguration servers{boost::urls::url(boost::urls::parse_uri("ws://127.0.0.1:1").value()),
                                    boost::urls::url(boost::urls::parse_uri(c.authURL).value())};
        auto state = fixture.startLoaded(AppState::Settings{"", servers});
        fixture.waitForStartUpUpdateCheck();
        std::vector<std::string> opened;
        LoginBannerModel banner(state, [&](const std::string& uri) { opened.push_back(uri); });
        const std::size_t lines = fixture.log().lines().size();

        fixture.main().run(banner.openLogin());
        fixture.main().run(banner.openLogin());

        ASSERT_EQ(opened.size(), 2u);
        std::vector<std::string> loginStates;
        for (const std::string& uri : opened) {
            const std::string prefix = std::string(c.loginPage) + "&state=";
            ASSERT_TRUE(uri.starts_with(prefix)) << uri;
            loginStates.push_back(uri.substr(prefix.size()));
        }
        EXPECT_NE(loginStates[0], loginStates[1]) << "each sign-in has its own state";
        for (const std::string& loginState : loginStates) {
            EXPECT_TRUE(state->loginStates().redeem(loginState)) << loginState;
        }
        EXPECT_EQ(fixture.log().lines().size(), lines);
    }
}

}  // namespace
}  // namespace folivar
