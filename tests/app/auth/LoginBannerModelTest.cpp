#include "app/auth/LoginBannerModel.h"
#include "app/support/AppStateFixture.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

namespace folivar {
namespace {

// The banner opens the login page of whichever auth server the state is configured with, a base
// path included, and writes nothing while doing so.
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

        EXPECT_EQ(opened, std::vector<std::string>{c.loginPage});
        EXPECT_EQ(fixture.log().lines().size(), lines);
    }
}

}  // namespace
}  // namespace folivar
