/*
 * Builds the error page for a path holding HTML special characters and checks that each comes out
 * as an entity, so the path cannot add markup.
 */
#include "app/content/ErrorPage.h"

#include <gtest/gtest.h>

namespace folivar {
namespace {

TEST(ErrorPage, ShowsThePathAsText) {
    std::string html = ErrorPage::html("/data/Apps/a<b>&\"c'/index.html");
    EXPECT_TRUE(html.starts_with("<!DOCTYPE html>"));
    EXPECT_NE(html.find("<h1>App Not Found</h1>"), std::string::npos);
    EXPECT_NE(html.find("<p>Could not load: /data/Apps/a&lt;b&gt;&amp;&quot;c&#39;/index.html</p>"), std::string::npos);
    EXPECT_EQ(html.find("a<b"), std::string::npos);
}

}  // namespace
}  // namespace folivar
