#include "app/content/AppWebView.h"
#include "web/WebPageHarness.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <fstream>

namespace folivar::test {
namespace {

namespace fs = std::filesystem;

// What a page gets when it fetches `url`: the body's text, or "refused" when the fetch fails or
// answers with an error status.
std::string fetchFromPage(WebKitWebView* webView, const std::string& url) {
    auto result = WebPageHarness::evaluate(webView, R"(
        try {
            const response = await fetch()" + boost::json::serialize(boost::json::value(url)) + R"();
            return response.ok ? await response.text() : 'refused';
        } catch (e) {
            return 'refused';
        }
    )");
    return std::string(result.as_string());
}

TEST(Confinement, APageReadsItsOwnFilesAndNothingElse) {
    WebPageHarness harness;
    fs::path app = harness.installFixtureApp("bridge-page");
    fs::path other = harness.installFixtureApp("second-page");
    std::ofstream(harness.root() / "Apps" / "secret.txt") << "outside";
    std::ofstream(harness.root() / "secret.txt") << "outside";
    fs::create_directories(app / "sub");
    std::ofstream(app / "sub" / "inner.txt") << "inner";
    fs::create_symlink(harness.root() / "secret.txt", app / "link-out.txt");
    fs::create_symlink(other, app / "link-other");
    fs::create_symlink(app / "data.json", app / "link-in.json");

    auto web = std::make_unique<AppWebView>(harness.mainExecutor(), harness.coreExecutor(), harness.bridge(),
                                            WebPageHarness::view("VIEW-A"), app / "index.html");
    WebKitWebView* page = web->controller()->webView();
    ASSERT_TRUE(WebPageHarness::waitForPage(page, "folivar-app://"));
    std::string origin(WebPageHarness::evaluate(page, "return location.origin;").as_string());

    // The second app's own URI, as its own web view would be given it.
    auto otherWeb = std::make_unique<AppWebView>(harness.mainExecutor(), harness.coreExecutor(), harness.bridge(),
                                                 WebPageHarness::view("VIEW-B"), other / "index.html");
    ASSERT_TRUE(WebPageHarness::waitForPage(otherWeb->controller()->webView(), "folivar-app://"));
    std::string otherOrigin(WebPageHarness::evaluate(otherWeb->controller()->webView(), "return location.origin;").as_string());
    ASSERT_NE(origin, otherOrigin);

    struct Case {
        std::string url;
        std::string expected;
    };
    std::vector<Case> cases = {
        {"data.json", "{\"own\": \"file\"}\n"},
        {"./sub/inner.txt", "inner"},
        {"sub/../data.json", "{\"own\": \"file\"}\n"},
        {"link-in.json", "{\"own\": \"file\"}\n"},
        {"missing.txt", "refused"},
        {"../secret.txt", "refused"},
        {"../../secret.txt", "refused"},
        {"%2e%2e/secret.txt", "refused"},
        {"%2e%2e%2fsecret.txt", "refused"},
        {"sub/%2e%2e/%2e%2e/secret.txt", "refused"},
        {"..%2f..%2fsecret.txt", "refused"},
        {"%2F" + harness.root().relative_path().string() + "/secret.txt", "refused"},
        {origin + "/%2e%2e/secret.txt", "refused"},
        {origin + "//" + (harness.root() / "secret.txt").relative_path().string(), "refused"},
        {"file://" + (harness.root() / "secret.txt").string(), "refused"},
        {"file://" + (app / "data.json").string(), "refused"},
        {"link-out.txt", "refused"},
        {"link-other/private.txt", "refused"},
        {"../second-page/private.txt", "refused"},
        {otherOrigin + "/private.txt", "refused"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fetchFromPage(page, c.url), c.expected) << c.url;
    }

    // A page that navigates itself to another app's origin gets nothing from it.
    WebPageHarness::evaluate(page, "location.href = " + boost::json::serialize(boost::json::value(otherOrigin + "/index.html")) + "; return null;");
    ASSERT_TRUE(WebPageHarness::runUntil([&] {
        const char* uri = webkit_web_view_get_uri(page);
        return !webkit_web_view_is_loading(page) && uri && std::string(uri).starts_with(otherOrigin);
    }));
    EXPECT_NE(WebPageHarness::evaluate(page, "return document.title;"), boost::json::value("Second Page"));
}

}  // namespace
}  // namespace folivar::test
