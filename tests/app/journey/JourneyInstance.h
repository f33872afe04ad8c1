#pragma once

#include "app/support/ChildProcess.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace folivar::test {

// One running instance of the program (FOLIVAR_INSTANCE=<instance>, FOLIVAR_ENV=local) in
// empty XDG folders of its own under `home`, with the journey driver taking commands. Output
// goes to <home>/<instance>.log. The destructor kills an instance still running.
//
// The instance's web browser is browser.js (a desktop entry in its XDG folders, the default for
// http links): a sign-in started in the instance loads the login page, signs in as
// `browserEmail` and opens the callback with the folivar program, as a user's browser would.
class JourneyInstance {
public:
    struct Options {
        // The instance's XDG folders, log and replies go straight into `home`, which it shares
        // with other programs of the test (their desktop entries, their data folders).
        bool sharesHome = false;
        // Its browser opens the callback as a desktop browser started before the instance does:
        // with `gio open`, without the instance's variables, so the desktop's folivar:// handler
        // takes the link.
        bool opensCallbackThroughDesktop = false;
    };

    JourneyInstance(std::string instance, const std::filesystem::path& home, const std::string& browserEmail);
    JourneyInstance(std::string instance, const std::filesystem::path& home, const std::string& browserEmail,
                    Options options);

    const std::string& instance() const { return instance_; }
    std::filesystem::path dataHome() const { return home_ / "data"; }
    // The folder the welcome screen asks the user to put apps into.
    std::filesystem::path appsFolder() const { return dataHome() / ("Folivar-" + instance_) / "Apps"; }

    // Sends one command ({"op": ..., ...}) and returns its value; throws std::runtime_error with
    // the driver's error, or when no answer comes within `limit`.
    boost::json::value call(boost::json::object command, std::chrono::milliseconds limit = std::chrono::seconds(30));

    // Shortcuts for the driver's operations.
    // `within`: the name or text of a drawn widget to look inside; anywhere when empty.
    void waitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(15),
                 const std::string& within = "");
    void waitGone(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(15),
                  const std::string& within = "");
    void click(const std::string& text, const std::string& within = "");
    void setText(const std::string& field, const std::string& value);
    void choose(const std::string& dropDown, const std::string& choice);
    std::vector<std::string> texts(const std::string& within = "");
    bool shows(const std::string& text);
    boost::json::value page(const std::string& script, std::chrono::milliseconds limit = std::chrono::seconds(15));
    // Waits for the journey app's page, then opens its store (journey.open()); returns the id.
    boost::json::value openJourneyPage();
    void screenshot(const std::string& name);

    // Everything the instance has written so far.
    std::string log() const;
    // Waits until the output holds `fragment` (after `from` characters); false when the limit
    // passes or the instance ends first.
    bool waitForLog(const std::string& fragment, std::chrono::milliseconds limit = std::chrono::seconds(20),
                    std::size_t from = 0);
    bool isRunning();
    std::optional<int> waitForExit(std::chrono::milliseconds limit);


private:
    std::map<std::string, std::optional<std::string>> environment() const;

    std::string instance_;
    std::filesystem::path home_;
    std::filesystem::path replies_;
    std::unique_ptr<ChildProcess> process_;
    std::int64_t nextId_ = 1;
};

}  // namespace folivar::test
