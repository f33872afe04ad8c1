#include "app/AppState.h"
#include "app/settings/AppStoreModel.h"
#include "app/support/AppStateFixture.h"
#include "app/support/ChildProcess.h"
#include "app/support/X11Windows.h"
#include "JourneyInstance.h"
#include "platform/Base64.h"
#include "support/BuildPaths.h"
#include "support/FileBytes.h"
#include "support/TempDir.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

namespace folivar {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

const std::string runScript = std::string(test::sourceDir()) + "/scripts/run.sh";
constexpr const char* builtInSecret = "folivar-development-secret";

unsigned modeOf(const fs::path& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) return 0;
    return status.st_mode & 07777;
}

bool acceptsConnections(unsigned short port) {
    asio::io_context context;
    asio::ip::tcp::socket socket(context);
    boost::system::error_code error;
    socket.connect({asio::ip::address_v4::loopback(), port}, error);
    return !error;
}

// A token from the auth server on the loopback port, as its sign-in page would hand it out.
std::string issueToken(const std::string& email) {
    asio::io_context context;
    asio::ip::tcp::socket socket(context);
    socket.connect({asio::ip::address_v4::loopback(), 3001});
    http::request<http::string_body> request(http::verb::post, "/token", 11);
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::content_type, "application/json");
    request.body() = R"({"email": ")" + email + R"("})";
    request.prepare_payload();
    http::write(socket, request);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    return std::string(boost::json::parse(response.body()).at("token").as_string());
}

std::string base64url(std::string text) {
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    text.erase(std::remove(text.begin(), text.end(), '='), text.end());
    return text;
}

// Whether the token's HS256 signature was made with `secret`.
bool signedWith(const std::string& token, const std::string& secret) {
    std::size_t lastDot = token.rfind('.');
    std::string signedPart = token.substr(0, lastDot);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(signedPart.data()), signedPart.size(), digest, &length);
    std::string expected = base64url(Base64::encode(std::string_view(reinterpret_cast<char*>(digest), length)));
    return token.substr(lastDot + 1) == expected;
}

// The one process with a window that is not among `known`, once there is one; 0 after 30 s.
pid_t newWindowProcess(const std::vector<pid_t>& known) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        for (pid_t owner : test::processesWithWindows()) {
            if (std::find(known.begin(), known.end(), owner) == known.end()) return owner;
        }
        std::this_thread::sleep_for(50ms);
    }
    return 0;
}

// scripts/run.sh as a newcomer runs it, in a scratch home, with the build already made (the
// tests' own, named by FOLIVAR_PREBUILT): the build keeps the placeholder endpoints, so the
// script brings up the development server for the application and takes it down after it.
class RunScript : public ::testing::Test {
protected:
    std::unique_ptr<test::ChildProcess> run(const std::string& name, const std::optional<std::string>& instance,
                                            const std::vector<std::string>& arguments = {}) {
        std::vector<std::string> command{runScript};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return std::make_unique<test::ChildProcess>("/bin/bash", command, environment(instance), home_ / (name + ".log"));
    }

    std::map<std::string, std::optional<std::string>> environment(const std::optional<std::string>& instance) const {
        return {{"HOME", home_.path().string()},
                {"XDG_DATA_HOME", dataHome().string()},
                {"XDG_CONFIG_HOME", (home_ / "config").string()},
                {"XDG_STATE_HOME", (home_ / "state").string()},
                {"XDG_CACHE_HOME", (home_ / "cache").string()},
                {"FOLIVAR_PREBUILT", test::binaryDir()},
                {"FOLIVAR_INSTANCE", instance},
                {"FOLIVAR_ENV", std::nullopt},
                {"FOLIVAR_DEV_JWT_SECRET", std::nullopt}};
    }

    fs::path dataHome() const { return home_ / "data"; }
    fs::path serverHome() const { return dataHome() / "folivar-devserver"; }

    // The launcher the installed desktop entry runs: the entry's Exec line names it alone, with
    // the link as its argument.
    std::string desktopEntryLauncher() const {
        std::string entry = test::readFileText(dataHome() / "applications" / "folivar.desktop");
        std::smatch exec;
        if (!std::regex_search(entry, exec, std::regex("(^|\n)Exec=([^ \n]*) %u\n"))) return {};
        return test::readFileText(exec[2].str());
    }

    // A failed test may leave the application or the server behind: they go with the test.
    void TearDown() override {
        for (pid_t owner : test::processesWithWindows()) kill(owner, SIGTERM);
        std::string serverPid = test::readFileText(serverHome() / "pid");
        if (!serverPid.empty() && acceptsConnections(7070)) kill(std::stoi(serverPid), SIGTERM);
    }

    test::TempDir home_;
};

TEST_F(RunScript, BringsUpTheDevelopmentServerForTheApplicationAndTakesItDownAfter) {
    ASSERT_FALSE(acceptsConnections(7070) || acceptsConnections(3001)) << "the development ports are in use";

    auto first = run("first", std::nullopt);
    ASSERT_TRUE(first->waitForOutput("run.sh: started the development server", 60s)) << first->output();
    // The application runs with the local endpoints and finds the sample apps in their registry.
    ASSERT_TRUE(first->waitForOutput("[Config] Using loopback development servers (env override)", 30s))
        << first->output();
    ASSERT_TRUE(first->waitForOutput("[AppRegistry] Fetched 2 apps from registry", 30s)) << first->output();
    pid_t firstApp = newWindowProcess({});
    ASSERT_NE(firstApp, 0);

    // The server's secret was made for this user, kept where only they can read it, and signs
    // the tokens; the built-in development secret does not.
    const fs::path secretFile = serverHome() / "secret";
    const std::string secret = test::readFileText(secretFile);
    EXPECT_EQ(secret.size(), 64u);
    EXPECT_NE(secret, builtInSecret);
    EXPECT_EQ(modeOf(serverHome()), 0700u);
    EXPECT_EQ(modeOf(secretFile), 0600u);
    EXPECT_EQ(modeOf(serverHome() / "data"), 0700u);
    const std::string token = issueToken("newcomer@example.com");
    EXPECT_TRUE(signedWith(token, secret));
    EXPECT_FALSE(signedWith(token, builtInSecret));
    const std::string serverPid = test::readFileText(serverHome() / "pid");
    ASSERT_FALSE(serverPid.empty());

    // Settings → Apps of an application with these endpoints lists the sample apps.
    {
        test::AppStateFixture fixture;
        AppState::Settings settings;
        settings.registryURL = AppState::registryURL(ServerConfiguration::loopback());
        auto state = fixture.startLoaded(settings);
        auto apps = AppStoreModel::create(state);
        apps->appear();
        ASSERT_TRUE(fixture.main().runUntil([&] { return !apps->isLoading(); }));
        std::vector<std::string> names;
        for (const AppRegistryEntry& entry : apps->availableApps()) names.push_back(entry.name);
        EXPECT_EQ(names, (std::vector<std::string>{"Notes", "Checklist"}));
        EXPECT_FALSE(apps->errorMessage());
    }

    // The browser's sign-in callback runs the desktop entry, which starts this build on the local
    // servers should no instance be running to take the link. (A link the instance did not start
    // waits for the user's confirmation; the sign-in tests follow it from there.)
    const std::string launcher = desktopEntryLauncher();
    EXPECT_NE(launcher.find("export FOLIVAR_ENV='local'"), std::string::npos) << launcher;

    // A second instance through run.sh uses the running server and starts none.
    auto second = run("second", std::string("2"));
    ASSERT_TRUE(second->waitForOutput("run.sh: using the development server already running", 60s))
        << second->output();
    ASSERT_TRUE(second->waitForOutput("[AppRegistry] Fetched 2 apps from registry", 30s)) << second->output();
    pid_t secondApp = newWindowProcess({firstApp});
    ASSERT_NE(secondApp, 0);
    EXPECT_EQ(second->output().find("run.sh: started the development server"), std::string::npos);
    EXPECT_EQ(test::readFileText(serverHome() / "pid"), serverPid);

    // Closing the second leaves the server to the first; closing the first takes it down.
    EXPECT_EQ(test::closeWindowsOfProcess(secondApp), 1);
    EXPECT_EQ(second->waitForExit(30s), 0) << second->output();
    EXPECT_TRUE(acceptsConnections(7070));
    EXPECT_TRUE(acceptsConnections(3001));
    EXPECT_EQ(test::closeWindowsOfProcess(firstApp), 1);
    EXPECT_EQ(first->waitForExit(30s), 0) << first->output();
    EXPECT_NE(first->output().find("run.sh: stopped the development server"), std::string::npos);
    EXPECT_NE(kill(std::stoi(serverPid), 0), 0);
    EXPECT_FALSE(acceptsConnections(7070));
    EXPECT_FALSE(acceptsConnections(3001));

    // The next run keeps the secret, so tokens handed out before stay good.
    auto again = run("again", std::nullopt);
    ASSERT_TRUE(again->waitForOutput("run.sh: started the development server", 60s)) << again->output();
    EXPECT_EQ(test::readFileText(secretFile), secret);
    pid_t againApp = newWindowProcess({firstApp, secondApp});
    ASSERT_NE(againApp, 0) << again->output();
    EXPECT_EQ(test::closeWindowsOfProcess(againApp), 1);
    EXPECT_EQ(again->waitForExit(30s), 0) << again->output();
}

// A second instance beside the first, as the README runs them: a sign-in started in the second
// comes back through the one desktop entry run.sh installs, opened by a browser that knows
// nothing of instances, and completes there without a question; the first sees nothing of it.
// The second instance is the application with the journey's driver, to press its "Sign In".
TEST_F(RunScript, ASignInStartedInTheSecondInstanceCompletesThere) {
    ASSERT_FALSE(acceptsConnections(7070) || acceptsConnections(3001)) << "the development ports are in use";
    const std::string email = "second@example.com";
    test::JourneyInstance second("2", home_.path(), email,
                                 {.sharesHome = true, .opensCallbackThroughDesktop = true});
    auto first = run("first", std::nullopt);
    ASSERT_TRUE(first->waitForOutput("run.sh: started the development server", 60s)) << first->output();
    ASSERT_TRUE(first->waitForOutput("[App] Skipping sync - not logged in", 30s)) << first->output();
    second.waitFor("Sign In", 30s, "login-banner");

    second.click("Sign In", "login-banner");

    ASSERT_TRUE(second.waitForLog("[App] Logged in as: " + email, 60s)) << second.log() << first->output();
    EXPECT_EQ(second.log().find("waits for confirmation"), std::string::npos) << second.log();
    second.waitGone("Sign In", 15s, "login-banner");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(first->output().find("[App] Sign-in as"), std::string::npos) << first->output();
    EXPECT_EQ(first->output().find("[App] Logged in as"), std::string::npos) << first->output();
    EXPECT_FALSE(fs::exists(dataHome() / "Folivar" / "data" / "users")) << "the first instance made a namespace";
}

// Ports held by a program that is not the development server: one clear line, and the
// application starts offline, on the build's own (placeholder) endpoints.
TEST_F(RunScript, PortsTakenByAnotherProgramStartTheApplicationOffline) {
    ASSERT_FALSE(acceptsConnections(7070) || acceptsConnections(3001)) << "the development ports are in use";
    asio::io_context context;
    asio::ip::tcp::acceptor other(context, {asio::ip::address_v4::loopback(), 3001});

    auto program = run("offline", std::nullopt);
    ASSERT_TRUE(program->waitForOutput("run.sh: ports 7070 and 3001 are in use by another program, not the Folivar "
                                       "development server; starting Folivar offline",
                                       60s))
        << program->output();
    ASSERT_TRUE(program->waitForOutput("[Config] RELEASE: Using production", 30s)) << program->output();
    pid_t app = newWindowProcess({});
    ASSERT_NE(app, 0);
    EXPECT_FALSE(acceptsConnections(7070));
    EXPECT_FALSE(fs::exists(serverHome() / "pid"));
    EXPECT_EQ(test::closeWindowsOfProcess(app), 1);
    EXPECT_EQ(program->waitForExit(30s), 0) << program->output();
}

// A build configured with servers of its own: the application uses them and no development
// server is started. The build folder is this one's program under the settings such a build
// records.
TEST_F(RunScript, ABuildWithRealEndpointsStartsNoServer) {
    ASSERT_FALSE(acceptsConnections(7070) || acceptsConnections(3001)) << "the development ports are in use";
    const fs::path build = home_ / "build";
    fs::create_directories(build / "src" / "app");
    fs::create_symlink(fs::path(test::binaryDir()) / "src" / "app" / "folivar", build / "src" / "app" / "folivar");
    std::ofstream(build / "CMakeCache.txt") << "FOLIVAR_PRODUCTION_RELAY_URL:STRING=wss://relay.example.org\n"
                                               "FOLIVAR_PRODUCTION_AUTH_URL:STRING=https://auth.example.org\n"
                                               "FOLIVAR_REGISTRY_INDEX_URL:STRING=https://apps.example.org/index.json\n";
    auto environment = this->environment(std::nullopt);
    environment["FOLIVAR_PREBUILT"] = build.string();
    test::ChildProcess program("/bin/bash", {runScript}, environment, home_ / "real.log");

    ASSERT_TRUE(program.waitForOutput("[Config] RELEASE: Using production", 60s)) << program.output();
    pid_t app = newWindowProcess({});
    ASSERT_NE(app, 0);
    EXPECT_EQ(program.output().find("run.sh: "), std::string::npos) << program.output();
    EXPECT_FALSE(acceptsConnections(7070));
    EXPECT_FALSE(acceptsConnections(3001));
    EXPECT_FALSE(fs::exists(serverHome()));
    const std::string launcher = desktopEntryLauncher();
    EXPECT_NE(launcher.find("exec "), std::string::npos) << launcher;
    EXPECT_EQ(launcher.find("FOLIVAR_ENV"), std::string::npos) << launcher;
    EXPECT_EQ(test::closeWindowsOfProcess(app), 1);
    EXPECT_EQ(program.waitForExit(30s), 0) << program.output();
}

}  // namespace
}  // namespace folivar
