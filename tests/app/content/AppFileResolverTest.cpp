/*
 * Checks how a URL path is turned into a file inside one app folder, how a relative file name is
 * turned back into a URL path, and which MIME type a file name gets. The fixture builds a fresh
 * temporary tree for every test that uses it, and those tests point a resolver at a folder in that
 * tree or at a link to one. A served file is compared by its canonical path, so a link is expected
 * to come back as its target, and a refusal is an empty optional.
 */
#include "app/content/AppFileResolver.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace folivar {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Creates the parent folders first, because an ofstream does not create them and would fail
// silently. The temporary stream closes at the end of its statement, so the text is on disk before
// the caller goes on.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// An app folder beside files it must not expose: a secret next to it, another app's folder, and
// links inside it that point in and out.
class AppFileResolverTest : public ::testing::Test {
protected:
    void SetUp() override {
        app = temp.path() / "Apps" / "app.one";
        writeFile(app / "index.html", "<p>one</p>");
        writeFile(app / "js" / "main.js", "1");
        writeFile(app / "with space & more.txt", "x");
        writeFile(temp.path() / "Apps" / "app.two" / "index.html", "<p>two</p>");
        writeFile(temp.path() / "secret.txt", "secret");
        // The target comes first and the new link second. `out.txt` and `other` lead out of the
        // folder while `alias.js` stays inside, so the cases can tell a check of the link's target
        // from a ban on links.
        fs::create_symlink(temp.path() / "secret.txt", app / "out.txt");
        fs::create_symlink(temp.path() / "Apps" / "app.two", app / "other");
        fs::create_symlink(app / "js" / "main.js", app / "alias.js");
    }

    TempDir temp;
    fs::path app;
};

TEST_F(AppFileResolverTest, ServesRegularFilesInsideTheFolderOnly) {
    AppFileResolver resolver(app);
    struct Case {
        std::string urlPath;
        std::optional<fs::path> expected;
    };
    // Escapes count as the characters they stand for: `%6As` reads as `js` and is served, `%2e%2e`
    // reads as `..` and is refused. An escape that is cut short or not hexadecimal refuses the
    // whole path.
    std::vector<Case> cases = {
        {"/index.html", app / "index.html"},
        {"/js/main.js", app / "js" / "main.js"},
        {"/./js//main.js", app / "js" / "main.js"},
        {"/with%20space%20%26%20more.txt", app / "with space & more.txt"},
        {"/%6As/main.js", app / "js" / "main.js"},
        {"/alias.js", app / "js" / "main.js"},  // a link that stays inside
        {"/", std::nullopt},                    // the folder itself
        {"/js", std::nullopt},                  // a folder
        {"/missing.html", std::nullopt},
        {"/../secret.txt", std::nullopt},
        {"/js/../../secret.txt", std::nullopt},
        {"/js/../index.html", std::nullopt},    // a parent segment is refused even when it lands inside
        {"/%2e%2e/secret.txt", std::nullopt},
        {"/%2E%2E/secret.txt", std::nullopt},
        {"/.%2e/secret.txt", std::nullopt},
        {"/..%2fsecret.txt", std::nullopt},
        {"/js%2f..%2f..%2fsecret.txt", std::nullopt},
        {"/%2fetc%2fpasswd", std::nullopt},
        {"//etc/passwd", std::nullopt},         // absolute paths stay relative to the folder
        {"/index.html%00.png", std::nullopt},
        {"/%zz", std::nullopt},
        {"/%", std::nullopt},
        {"/out.txt", std::nullopt},             // a link that leads out
        {"/other/index.html", std::nullopt},    // a link into another app
        {"/../app.two/index.html", std::nullopt},
    };
    for (const auto& c : cases) {
        auto resolved = resolver.resolve(c.urlPath);
        if (c.expected) {
            ASSERT_TRUE(resolved) << c.urlPath;
            // The expected path goes through `canonical` too, so the comparison also holds when
            // the temporary folder itself lies behind a link.
            EXPECT_EQ(*resolved, fs::canonical(*c.expected)) << c.urlPath;
        } else {
            EXPECT_FALSE(resolved) << c.urlPath << " -> " << resolved.value_or("");
        }
    }
}

// The resolver has to measure against the real location of its folder. If it compared resolved
// files with the path as given, `index.html` would seem to lie outside `linked-app` and be
// refused.
TEST_F(AppFileResolverTest, FolderGivenThroughALinkStillConfines) {
    fs::create_symlink(app, temp.path() / "linked-app");
    AppFileResolver resolver(temp.path() / "linked-app");
    EXPECT_EQ(resolver.resolve("/index.html"), fs::canonical(app / "index.html"));
    EXPECT_FALSE(resolver.resolve("/out.txt"));
    EXPECT_FALSE(resolver.resolve("/%2e%2e/secret.txt"));
}

// A resolver for a folder that does not exist can still be built without an exception; the absence
// shows only as an empty answer.
TEST_F(AppFileResolverTest, MissingFolderServesNothing) {
    AppFileResolver resolver(temp.path() / "no-such-app");
    EXPECT_FALSE(resolver.resolve("/index.html"));
}

// Slashes between segments stay, while characters with a meaning in URLs are escaped. A bare `#`
// or `?` would end the path, and a bare `%` would read as the start of an escape.
TEST(AppFileResolverUrlPath, EncodesEachSegmentSoItResolvesBack) {
    EXPECT_EQ(AppFileResolver::urlPathFor("index.html"), "/index.html");
    EXPECT_EQ(AppFileResolver::urlPathFor("dist/a b#?%.html"), "/dist/a%20b%23%3F%25.html");

    TempDir temp;
    std::string name = "a b#?%&<.html";
    writeFile(temp.path() / name, "x");
    EXPECT_EQ(AppFileResolver(temp.path()).resolve(AppFileResolver::urlPathFor(name)),
              fs::canonical(temp.path() / name));
}

// Case does not matter (`icon.PNG`), and a name without an extension or with an unknown one falls
// back to `application/octet-stream`.
TEST(AppFileResolverMimeType, ComesFromTheExtension) {
    struct Case {
        const char* name;
        const char* type;
    };
    for (const auto& c : std::vector<Case>{
             {"index.html", "text/html"},
             {"INDEX.HTM", "text/html"},
             {"main.js", "text/javascript"},
             {"module.mjs", "text/javascript"},
             {"style.css", "text/css"},
             {"data.json", "application/json"},
             {"icon.svg", "image/svg+xml"},
             {"icon.PNG", "image/png"},
             {"photo.jpeg", "image/jpeg"},
             {"code.wasm", "application/wasm"},
             {"font.woff2", "font/woff2"},
             {"README", "application/octet-stream"},
             {"archive.unknownext", "application/octet-stream"},
         }) {
        EXPECT_EQ(AppFileResolver::mimeTypeFor(c.name), c.type) << c.name;
    }
}

}  // namespace
}  // namespace folivar
