/*
 * Turns JSON command lines from standard input into actions on the application's own windows and
 * appends one JSON reply per line to a file. A main-loop timer calls poll, which gathers input in
 * pending_ and passes complete lines to handleLine; that calls run and turns whatever standard
 * exception it throws into an error reply, so the helpers report failure by throwing or by
 * returning null. Waits and page scripts iterate the main loop from inside a command, and busy_
 * keeps the timer from starting another one meanwhile. Widgets are looked up again for each
 * command, since they may vanish between two of them.
 */
#include "JourneyDriver.h"

#include "app/MainWindow.h"
#include "app/support/UiTest.h"
#include "support/BuildPaths.h"

#include <boost/json.hpp>
#include <gtkmm/dropdown.h>
#include <gtkmm/editable.h>
#include <gtkmm/label.h>
#include <gtkmm/listbox.h>
#include <gtkmm/stringlist.h>
#include <gtkmm/window.h>
#include <glibmm/main.h>
#include <webkit/webkit.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace folivar::test {

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Both visible and mapped are required, so a window that was asked to show but is not yet on
// screen does not count. The pointers are borrowed and good only until the main loop runs again,
// as a window may close then.
std::vector<Gtk::Window*> shownWindows() {
    std::vector<Gtk::Window*> windows;
    for (Gtk::Window* window : Gtk::Window::list_toplevels()) {
        if (window->get_visible() && window->get_mapped()) windows.push_back(window);
    }
    return windows;
}

// Dialogs first: a modal window sits over the main one, and its buttons are the ones to reach.
Gtk::Widget* findShown(const std::string& text) {
    auto windows = shownWindows();
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
        if (Gtk::Widget* found = findVisibleWidget(**it, text)) return found;
    }
    return nullptr;
}

// The drawn widget with `text` inside the drawn widget named by the command's "within" (a
// badge in one store's row, a view in the sidebar), or anywhere without it.
Gtk::Widget* findShown(const json::object& command, const std::string& text) {
    // The scope is the first match in the shown windows. If it is not shown the result is null, so
    // "waitGone" succeeds when the whole scope has gone, while "waitFor" goes on waiting for it.
    const auto* within = command.if_contains("within");
    if (within == nullptr) return findShown(text);
    Gtk::Widget* scope = findShown(json::value_to<std::string>(*within));
    return scope ? findVisibleWidget(*scope, text) : nullptr;
}

std::chrono::milliseconds limitOf(const json::object& command) {
    if (const auto* ms = command.if_contains("ms")) return std::chrono::milliseconds(ms->to_number<std::int64_t>());
    return 15s;
}

// Throws when the field is missing or is no string, which handleLine reports as the command's
// error.
std::string text(const json::object& command, const char* name) { return json::value_to<std::string>(command.at(name)); }

// Depth first with the root tested before its children, so an entry is returned itself and not the
// inner text widget it is built from.
Gtk::Editable* findEditableUnder(Gtk::Widget& root) {
    if (auto* editable = dynamic_cast<Gtk::Editable*>(&root)) return editable;
    for (Gtk::Widget* child = root.get_first_child(); child != nullptr; child = child->get_next_sibling()) {
        if (Gtk::Editable* found = findEditableUnder(*child)) return found;
    }
    return nullptr;
}

// The entry named `text`, or the first entry beside the label `text` (a titled field).
Gtk::Editable* findEntry(const std::string& text) {
    Gtk::Widget* widget = findShown(text);
    // Tries the widget, then up to three ancestors. For a label beside an entry in one box, level
    // 0 finds nothing under the label and level 1 finds the entry under the box. The bound keeps a
    // label without a field from matching an unrelated entry far up the window.
    for (int level = 0; widget != nullptr && level < 4; ++level, widget = widget->get_parent()) {
        if (Gtk::Editable* editable = findEditableUnder(*widget)) return editable;
    }
    return nullptr;
}

// An unmapped widget ends the descent, so labels on hidden pages of a stack are left out. Texts
// come in widget tree order.
void collectLabels(Gtk::Widget& root, json::array& texts) {
    if (!root.get_mapped()) return;
    if (auto* label = dynamic_cast<Gtk::Label*>(&root); label && !label->get_text().empty()) {
        texts.emplace_back(label->get_text().raw());
    }
    for (Gtk::Widget* child = root.get_first_child(); child != nullptr; child = child->get_next_sibling()) {
        collectLabels(*child, texts);
    }
}

// A click on a text in a list row lands on the row: the list selects it and activates it.
bool activateRowOf(Gtk::Widget& widget) {
    for (Gtk::Widget* parent = &widget; parent != nullptr; parent = parent->get_parent()) {
        auto* row = dynamic_cast<Gtk::ListBoxRow*>(parent);
        if (row == nullptr) continue;
        // Selection comes before activation, so a handler of the activation already sees this row
        // as the selected one.
        if (auto* list = dynamic_cast<Gtk::ListBox*>(row->get_parent())) list->select_row(*row);
        row->activate();
        return true;
    }
    return false;
}

// Picks the entry `choice` in a drop-down of texts, as choosing it from its menu does.
void choose(Gtk::Widget& widget, const std::string& choice) {
    auto* dropDown = dynamic_cast<Gtk::DropDown*>(&widget);
    auto choices = dropDown ? std::dynamic_pointer_cast<Gtk::StringList>(dropDown->get_model()) : nullptr;
    if (!choices) throw std::runtime_error("not a drop-down of texts");
    // The whole text must match, and the first of equal entries wins. A choice not yet in the
    // model throws at once without waiting, so a caller expecting it later has to repeat the
    // command.
    for (guint index = 0; index < choices->get_n_items(); ++index) {
        if (choices->get_string(index).raw() == choice) {
            dropDown->set_selected(index);
            return;
        }
    }
    throw std::runtime_error("no choice " + choice);
}

// Walks the tree through the C interface, because the web view is a plain WebKitGTK widget with no
// gtkmm class here. The first mapped view is taken, so a page kept hidden is passed over.
WebKitWebView* findWebView(GtkWidget* root) {
    if (!gtk_widget_get_mapped(root)) return nullptr;
    if (WEBKIT_IS_WEB_VIEW(root)) return WEBKIT_WEB_VIEW(root);
    for (GtkWidget* child = gtk_widget_get_first_child(root); child != nullptr;
         child = gtk_widget_get_next_sibling(child)) {
        if (WebKitWebView* found = findWebView(child)) return found;
    }
    return nullptr;
}

// Filled in by the script's callback and read by runScript: once done is set, either error or json
// holds the result.
struct ScriptOutcome {
    bool done = false;
    std::string json;
    std::string error;
};

json::value runScript(const std::string& body, std::chrono::milliseconds limit) {
    WebKitWebView* webView = nullptr;
    for (Gtk::Window* window : shownWindows()) {
        if ((webView = findWebView(GTK_WIDGET(window->gobj())))) break;
    }
    if (webView == nullptr) throw std::runtime_error("no page is shown");
    // Lives on the heap because the callback may run after a timeout has already left this
    // function; a local would be gone by then.
    auto* outcome = new ScriptOutcome;
    auto finished = [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* target = static_cast<ScriptOutcome*>(data);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (error != nullptr) {
            target->error = error->message;
            g_error_free(error);
        } else {
            // Undefined has no JSON form, so a script that returns nothing yields null, which
            // still parses below.
            char* serialised = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
            target->json = serialised ? serialised : "null";
            g_free(serialised);
            g_object_unref(value);
        }
        target->done = true;
    };
    // The null world name runs the body in the page's own script world, so it sees the page's
    // globals and can leave marks on window for later commands.
    webkit_web_view_call_async_javascript_function(webView, body.data(), static_cast<gssize>(body.size()), nullptr,
                                                   nullptr, nullptr, nullptr, finished, outcome);
    if (!runMainLoopUntil([&] { return outcome->done; }, limit)) {
        // The callback still comes and needs the outcome: it is left to it.
        throw std::runtime_error("the page script did not finish in time");
    }
    // The callback has run by now, so the outcome can be freed here, also when the next line
    // throws.
    std::unique_ptr<ScriptOutcome> owned(outcome);
    if (!owned->error.empty()) throw std::runtime_error("page script failed: " + owned->error);
    return json::parse(owned->json);
}

}  // namespace

JourneyDriver::JourneyDriver(Glib::RefPtr<FolivarApp> app, std::filesystem::path replies)
    : app_(std::move(app)), replies_(std::move(replies)) {}

// Input is made non-blocking first, since poll reads until nothing is left and would otherwise
// freeze the user interface. The timer holds a plain pointer to this object, so the driver must
// outlive the main loop.
void JourneyDriver::start() {
    ::fcntl(STDIN_FILENO, F_SETFL, ::fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
    Glib::signal_timeout().connect(sigc::mem_fun(*this, &JourneyDriver::poll), 5);
}

bool JourneyDriver::poll() {
    // A command's own waits iterate the main loop, which comes back here: one at a time.
    if (busy_) return true;
    char buffer[4096];
    ssize_t count = 0;
    while ((count = ::read(STDIN_FILENO, buffer, sizeof buffer)) > 0) pending_.append(buffer, static_cast<std::size_t>(count));
    busy_ = true;
    // An incomplete line stays in pending_ for a later call: after one full line and half of the
    // next, the first is handled and the half is kept. Each line is erased before it is handled.
    for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        handleLine(line);
    }
    busy_ = false;
    return true;
}

void JourneyDriver::handleLine(const std::string& line) {
    json::object reply;
    try {
        json::object command = json::parse(line).as_object();
        // The id is copied before the command runs, so a failed command's reply carries it too. A
        // line that is not a JSON object, or has no id, gets an error reply without one.
        reply["id"] = command.at("id");
        reply["value"] = run(command);
        reply["ok"] = true;
    } catch (const std::exception& error) {
        reply["ok"] = false;
        reply["error"] = error.what();
    }
    // The temporary stream closes at the end of the statement, so the reply is in the file before
    // the next command begins.
    std::ofstream(replies_, std::ios::app) << json::serialize(reply) << "\n";
}

json::value JourneyDriver::run(const json::object& command) {
    const std::string op = text(command, "op");
    if (op == "waitFor" || op == "waitGone") {
        const std::string wanted = text(command, "text");
        const bool present = op == "waitFor";
        // The lookup is repeated on each check rather than keeping a widget, which may be created
        // or destroyed while the main loop runs.
        if (!runMainLoopUntil([&] { return (findShown(command, wanted) != nullptr) == present; }, limitOf(command))) {
            throw std::runtime_error((present ? "not shown: " : "still shown: ") + wanted);
        }
        return nullptr;
    }
    if (op == "click") {
        Gtk::Widget* widget = findShown(command, text(command, "text"));
        if (widget == nullptr) throw std::runtime_error("not shown: " + text(command, "text"));
        if (!widget->is_sensitive()) throw std::runtime_error("disabled: " + text(command, "text"));
        // The widget itself is tried first, and its list row only when that fails, so a button
        // inside a row is pressed instead of the row.
        if (!activate(*widget) && !activateRowOf(*widget)) {
            throw std::runtime_error("cannot be activated: " + text(command, "text"));
        }
        return nullptr;
    }
    if (op == "choose") {
        Gtk::Widget* widget = findShown(text(command, "text"));
        if (widget == nullptr) throw std::runtime_error("not shown: " + text(command, "text"));
        choose(*widget, text(command, "value"));
        return nullptr;
    }
    if (op == "setText") {
        Gtk::Editable* entry = findEntry(text(command, "text"));
        if (entry == nullptr) throw std::runtime_error("no entry for: " + text(command, "text"));
        entry->set_text(text(command, "value"));
        return nullptr;
    }
    if (op == "texts") {
        json::array texts;
        if (const auto* within = command.if_contains("within")) {
            Gtk::Widget* scope = findShown(json::value_to<std::string>(*within));
            if (scope == nullptr) throw std::runtime_error("not shown: " + json::value_to<std::string>(*within));
            collectLabels(*scope, texts);
            return texts;
        }
        for (Gtk::Window* window : shownWindows()) collectLabels(*window, texts);
        return texts;
    }
    if (op == "js") return runScript(text(command, "script"), limitOf(command));
    if (op == "shot") {
        const std::string name = text(command, "name");
        // A page draws its changes in its own process: two animation frames have them on screen.
        try {
            runScript("await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));", 2s);
        } catch (const std::runtime_error&) {
            // No page shown, or one that draws no frames: the windows are drawn as they are.
        }
        // The name may contain folders, as in "journey/step", so the parent of the final path is
        // created.
        std::filesystem::create_directories(
            (std::filesystem::path(binaryDir()) / "screenshots" / name).parent_path());
        json::array paths;
        int index = 0;
        for (Gtk::Window* window : shownWindows()) {
            // The first window gets the plain name and later ones a number from 2: for "step",
            // index goes from 0 to 1 and gives "step", then from 1 to 2 and gives "step-2".
            paths.emplace_back(saveScreenshot(*window, index++ == 0 ? name : name + "-" + std::to_string(index)));
        }
        if (paths.empty()) throw std::runtime_error("no window is shown");
        return paths;
    }
    if (op == "dismiss") {
        // The topmost window over the main one, closed as its close button does.
        auto windows = shownWindows();
        for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
            if (*it == app_->window()) continue;
            (*it)->close();
            return nullptr;
        }
        throw std::runtime_error("no window over the main one");
    }
    if (op == "close") {
        if (app_->window() == nullptr) throw std::runtime_error("no main window");
        app_->window()->close();
        return nullptr;
    }
    throw std::runtime_error("unknown operation: " + op);
}

}  // namespace folivar::test
