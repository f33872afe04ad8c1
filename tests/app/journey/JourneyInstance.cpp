#include "JourneyInstance.h"

#include <boost/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace folivar::test {

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

std::vector<std::string> environmentWith(const std::map<std::string, std::string>& changes) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text(*entry);
        if (!changes.contains(text.substr(0, text.find('=')))) result.push_back(std::move(text));
    }
    for (const auto& [name, value] : changes) result.push_back(name + "=" + value);
    return result;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace

JourneyInstance::JourneyInstance(std::string instance, const std::filesystem::path& home)
    : instance_(std::move(instance)), home_(home / instance_), replies_(home_ / "replies.jsonl") {
    std::filesystem::create_directories(home_);
    // Answers of an earlier run of this instance would match the new run's first ids.
    std::filesystem::remove(replies_);
    int input[2];
    if (::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> argv{FOLIVAR_JOURNEY_INSTANCE};
    auto environment = environmentWith({{"XDG_DATA_HOME", dataHome().string()},
                                        {"XDG_CONFIG_HOME", (home_ / "config").string()},
                                        {"XDG_CACHE_HOME", (home_ / "cache").string()},
                                        {"FOLIVAR_INSTANCE", instance_},
                                        {"FOLIVAR_ENV", "local"},
                                        {"FOLIVAR_JOURNEY_REPLIES", replies_.string()}});
    auto argvPointers = pointers(argv);
    auto environmentPointers = pointers(environment);
    const std::string logFile = (home_ / (instance_ + ".log")).string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    int error = posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, argvPointers.data(), environmentPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    input_ = input[1];
    if (error != 0) throw std::runtime_error("cannot start the instance: " + std::string(std::strerror(error)));
}

JourneyInstance::~JourneyInstance() {
    if (input_ >= 0) ::close(input_);
    if (isRunning()) {
        ::kill(pid_, SIGKILL);
        waitForExit(5s);
    }
}

json::value JourneyInstance::call(json::object command, std::chrono::milliseconds limit) {
    const std::int64_t id = nextId_++;
    command["id"] = id;
    const std::string line = json::serialize(command) + "\n";
    if (::write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        throw std::runtime_error("instance " + instance_ + " takes no commands");
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::istringstream replies(readFile(replies_));
        for (std::string reply; std::getline(replies, reply);) {
            json::object answer = json::parse(reply).as_object();
            if (answer.at("id").to_number<std::int64_t>() != id) continue;
            if (!answer.at("ok").as_bool()) {
                throw std::runtime_error("instance " + instance_ + ": " + json::serialize(command) + ": " +
                                         std::string(answer.at("error").as_string()));
            }
            return answer.at("value");
        }
        if (!isRunning()) throw std::runtime_error("instance " + instance_ + " ended");
        std::this_thread::sleep_for(2ms);
    }
    throw std::runtime_error("instance " + instance_ + " did not answer " + json::serialize(command));
}

void JourneyInstance::waitFor(const std::string& text, std::chrono::milliseconds limit) {
    call({{"op", "waitFor"}, {"text", text}, {"ms", limit.count()}}, limit + 10s);
}

void JourneyInstance::waitGone(const std::string& text, std::chrono::milliseconds limit) {
    call({{"op", "waitGone"}, {"text", text}, {"ms", limit.count()}}, limit + 10s);
}

void JourneyInstance::click(const std::string& text) { call({{"op", "click"}, {"text", text}}); }

void JourneyInstance::setText(const std::string& field, const std::string& value) {
    call({{"op", "setText"}, {"text", field}, {"value", value}});
}

std::vector<std::string> JourneyInstance::texts() {
    return json::value_to<std::vector<std::string>>(call({{"op", "texts"}}));
}

bool JourneyInstance::shows(const std::string& text) {
    auto all = texts();
    return std::find(all.begin(), all.end(), text) != all.end();
}

json::value JourneyInstance::page(const std::string& script, std::chrono::milliseconds limit) {
    return call({{"op", "js"}, {"script", script}, {"ms", limit.count()}}, limit + 10s);
}

json::value JourneyInstance::openJourneyPage() {
    // Until the app's page has loaded, the web view is missing or shows an empty document.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
        try {
            if (page("return typeof journey === 'object';", 2s).as_bool()) break;
        } catch (const std::runtime_error&) {
            if (std::chrono::steady_clock::now() > deadline) throw;
        }
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the app's page never loaded");
        std::this_thread::sleep_for(50ms);
    }
    return page("return await journey.open();");
}

void JourneyInstance::screenshot(const std::string& name) { call({{"op", "shot"}, {"name", "journey/" + name}}); }

std::string JourneyInstance::log() const { return readFile(home_ / (instance_ + ".log")); }

bool JourneyInstance::waitForLog(const std::string& fragment, std::chrono::milliseconds limit, std::size_t from) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::string text = log();
        if (text.size() > from && text.find(fragment, from) != std::string::npos) return true;
        if (!isRunning()) return false;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

bool JourneyInstance::isRunning() {
    if (status_) return false;
    int status = 0;
    pid_t result = ::waitpid(pid_, &status, WNOHANG);
    if (result == 0) return true;
    status_ = (result == pid_ && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    return false;
}

std::optional<int> JourneyInstance::waitForExit(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (isRunning()) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
    return status_;
}

int JourneyInstance::openURL(const std::string& url) {
    std::vector<std::string> argv{FOLIVAR_APP_BINARY, url};
    auto environment = environmentWith({{"XDG_DATA_HOME", dataHome().string()},
                                        {"XDG_CONFIG_HOME", (home_ / "config").string()},
                                        {"FOLIVAR_INSTANCE", instance_},
                                        {"FOLIVAR_ENV", "local"}});
    auto argvPointers = pointers(argv);
    auto environmentPointers = pointers(environment);
    const std::string logFile = (home_ / "open-url.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    int error = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, argvPointers.data(), environmentPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start folivar: " + std::string(std::strerror(error)));
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace folivar::test
