/*
 * Runs one instance of the program as a child process and drives it from a test. The constructor
 * writes the desktop entry and the default-browser list first, so they are in place when the child
 * starts. After that `call` writes a JSON command with a fresh id to the child's input and polls
 * the replies file for the line with that id; the shortcuts build commands for it. The id counter
 * has no lock, so one object belongs to one thread.
 */
#include "JourneyInstance.h"

#include "support/BuildPaths.h"
#include "support/FileBytes.h"

#include <boost/json.hpp>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace folivar::test {

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// An ofstream truncates by default, so what an earlier run left at this path is replaced.
void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

}  // namespace

JourneyInstance::JourneyInstance(std::string instance, const std::filesystem::path& home, const std::string& browserEmail)
    : JourneyInstance(std::move(instance), home, browserEmail, Options{}) {}

// `instance` is moved from in the first initializer, so the later ones read `instance_`, which
// relies on the order in which the members are declared. With instance `a` and home `/h`, the
// folder is `/h/a`, or `/h` itself when shared, and the replies go to `a-replies.jsonl` inside it.
JourneyInstance::JourneyInstance(std::string instance, const std::filesystem::path& home, const std::string& browserEmail,
                                 Options options)
    : instance_(std::move(instance)),
      home_(options.sharesHome ? home : home / instance_),
      replies_(home_ / (instance_ + "-replies.jsonl")) {
    std::filesystem::create_directories(home_);
    const std::string opener = options.opensCallbackThroughDesktop ? std::string("--desktop") : appBinary();
    // The desktop replaces `%u` with the link to open. The arguments are parted by spaces without
    // quotes, so none of them may hold a space. Instances that share a home also share this entry,
    // and the one built last decides its opener and email.
    writeFile(dataHome() / "applications" / "journey-browser.desktop",
              "[Desktop Entry]\nType=Application\nName=Journey Browser\nNoDisplay=true\n"
              "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n"
              "Exec=" + std::string(journeyBrowser()) + " " + opener + " " + browserEmail + " %u\n");
    writeFile(home_ / "config" / "mimeapps.list",
              "[Default Applications]\nx-scheme-handler/http=journey-browser.desktop\n"
              "x-scheme-handler/https=journey-browser.desktop\n");
    // Answers of an earlier run of this instance would match the new run's first ids.
    std::filesystem::remove(replies_);
    auto variables = environment();
    variables["XDG_CACHE_HOME"] = (home_ / "cache").string();
    // Has to name the same file that `call` polls, or no command would ever seem to be answered.
    variables["FOLIVAR_JOURNEY_REPLIES"] = replies_.string();
    process_ = std::make_unique<ChildProcess>(journeyInstance(), std::vector<std::string>{}, variables,
                                              home_ / (instance_ + ".log"), ChildProcess::Input::pipe);
}

std::map<std::string, std::optional<std::string>> JourneyInstance::environment() const {
    return {{"XDG_DATA_HOME", dataHome().string()},
            {"XDG_CONFIG_HOME", (home_ / "config").string()},
            {"FOLIVAR_INSTANCE", instance_},
            {"FOLIVAR_ENV", "local"}};
}

// Throws when the child takes no input, reports an error, ends, or stays silent for `limit`. After
// a timeout the object can still be used: ids are not repeated, so a late answer is passed over by
// the calls that follow.
json::value JourneyInstance::call(json::object command, std::chrono::milliseconds limit) {
    const std::int64_t id = nextId_++;
    command["id"] = id;
    // Serializing escapes line breaks inside strings, so each command takes exactly one line.
    if (!process_->writeInput(json::serialize(command) + "\n")) {
        throw std::runtime_error("instance " + instance_ + " takes no commands");
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // Reads the file from the start in each round; answers to earlier commands are still in it
        // and are skipped by their id.
        std::istringstream replies(readFileText(replies_));
        for (std::string reply; std::getline(replies, reply);) {
            // The driver may be writing the last line right now: it is read whole next time.
            boost::system::error_code incomplete;
            json::value parsed = json::parse(reply, incomplete);
            if (incomplete || !parsed.is_object()) continue;
            json::object answer = parsed.as_object();
            if (answer.at("id").to_number<std::int64_t>() != id) continue;
            if (!answer.at("ok").as_bool()) {
                throw std::runtime_error("instance " + instance_ + ": " + json::serialize(command) + ": " +
                                         std::string(answer.at("error").as_string()));
            }
            return answer.at("value");
        }
        // Comes after the search, so an answer already found in the file is returned even if the
        // instance has ended since.
        if (!isRunning()) throw std::runtime_error("instance " + instance_ + " ended");
        std::this_thread::sleep_for(2ms);
    }
    throw std::runtime_error("instance " + instance_ + " did not answer " + json::serialize(command));
}

namespace {

// Leaves `within` out when it is empty instead of sending an empty name.
json::object withScope(json::object command, const std::string& within) {
    if (!within.empty()) command["within"] = within;
    return command;
}

}  // namespace

void JourneyInstance::waitFor(const std::string& text, std::chrono::milliseconds limit, const std::string& within) {
    // The driver gets `limit` as its own time limit and `call` waits 10 seconds longer, so the
    // driver can report its own error before the general one about a missing answer.
    call(withScope({{"op", "waitFor"}, {"text", text}, {"ms", limit.count()}}, within), limit + 10s);
}

void JourneyInstance::waitGone(const std::string& text, std::chrono::milliseconds limit, const std::string& within) {
    call(withScope({{"op", "waitGone"}, {"text", text}, {"ms", limit.count()}}, within), limit + 10s);
}

void JourneyInstance::click(const std::string& text, const std::string& within) {
    call(withScope({{"op", "click"}, {"text", text}}, within));
}

void JourneyInstance::setText(const std::string& field, const std::string& value) {
    call({{"op", "setText"}, {"text", field}, {"value", value}});
}

void JourneyInstance::choose(const std::string& dropDown, const std::string& choice) {
    call({{"op", "choose"}, {"text", dropDown}, {"value", choice}});
}

std::vector<std::string> JourneyInstance::texts(const std::string& within) {
    return json::value_to<std::vector<std::string>>(call(withScope({{"op", "texts"}}, within)));
}

// Looks once without waiting and compares whole texts, so part of a label does not count.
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
    // A failed script and an answer of `false` both lead to another try. The deadline is checked
    // only after a try, so there is at least one, and the last may overrun the 20 seconds by up to
    // 12: the script's 2 and the 10 that `page` adds.
    for (;;) {
        try {
            if (page("return typeof journey === 'object';", 2s).as_bool()) break;
        } catch (const std::runtime_error&) {
            // Past the deadline the last error is passed on as it is, since it tells more than the
            // general text below.
            if (std::chrono::steady_clock::now() > deadline) throw;
        }
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the app's page never loaded");
        std::this_thread::sleep_for(50ms);
    }
    return page("return await journey.open();");
}

void JourneyInstance::screenshot(const std::string& name) { call({{"op", "shot"}, {"name", "journey/" + name}}); }

std::string JourneyInstance::log() const { return process_->output(); }

bool JourneyInstance::waitForLog(const std::string& fragment, std::chrono::milliseconds limit, std::size_t from) {
    return process_->waitForOutput(fragment, limit, from);
}

bool JourneyInstance::isRunning() { return process_->isRunning(); }

std::optional<int> JourneyInstance::waitForExit(std::chrono::milliseconds limit) { return process_->waitForExit(limit); }

}  // namespace folivar::test
