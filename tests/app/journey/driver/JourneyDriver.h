#pragma once

#include "app/FolivarApp.h"

#include <boost/json/value.hpp>

#include <filesystem>
#include <string>

namespace folivar::test {

// Lets a test outside the process use this instance as a user would. Commands arrive one JSON
// object a line on standard input ({"id": n, "op": ..., ...}); each answer is appended as one
// JSON line ({"id": n, "ok": true, "value": ...} or {"id": n, "ok": false, "error": "..."}) to
// the replies file. Everything goes through the windows of the application, with the UI test
// support: widgets are found by their text, activated or typed into, pages run scripts in
// their web view, and windows are drawn into PNG files.
//
// Operations: "waitFor" {text, ms} (a drawn widget with that text), "waitGone" {text, ms},
// "click" {text} (a button, or the list row holding the text), "setText" {text, value} (the
// entry titled or named `text`), "choose" {text, value} (the entry `value` of the drop-down
// named `text`), "texts" (every drawn label), "js" {script, ms} (the body of an async function run in the drawn page; its
// result as JSON), "shot" {name} (<build>/screenshots/<name>.png of each shown window),
// "dismiss" (closes the topmost window over the main one) and "close" (closes the main window
// as its close button does). "waitFor", "waitGone", "click" and "texts" take an optional
// "within": the name or text of a drawn widget to look inside.
class JourneyDriver {
public:
    JourneyDriver(Glib::RefPtr<FolivarApp> app, std::filesystem::path replies);

    // Starts reading commands; they are handled on the main loop, one at a time.
    void start();

private:
    bool poll();
    void handleLine(const std::string& line);
    boost::json::value run(const boost::json::object& command);

    Glib::RefPtr<FolivarApp> app_;
    std::filesystem::path replies_;
    std::string pending_;
    bool busy_ = false;
};

}  // namespace folivar::test
