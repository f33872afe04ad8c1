#include "app/FolivarApp.h"

#include "app/AuthCallback.h"
#include "app/MainExecutor.h"
#include "app/MainWindow.h"
#include "app/auth/LoginStates.h"
#include "platform/Error.h"
#include "platform/Log.h"
#include "platform/WorkerPool.h"

#include <adwaita.h>
#include <gio/gio.h>
#include <glibmm/main.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <optional>
#include <variant>

namespace folivar {

namespace {

// Local pool work (extracting or placing an app) is let finish; transfers give up within a
// second or so of the pool closing.
constexpr auto drainLimit = std::chrono::seconds(10);

bool isApplicationIdCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Whether a process owns `name` on the session bus: a GApplication owns its application id.
bool ownsSessionBusName(const std::string& name) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        g_clear_error(&error);
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_object_unref(bus);
    if (reply == nullptr) {
        g_clear_error(&error);
        return false;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}

// The instance the state of the first sign-in callback among `argv` names.
std::optional<std::string> instanceOfCallback(int argc, char* argv[]) {
    for (int i = 1; i < argc; ++i) {
        AuthCallback::Outcome outcome = AuthCallback::read(argv[i]);
        const auto* token = std::get_if<AuthCallback::Token>(&outcome);
        if (token == nullptr) continue;
        if (!token->state) return std::nullopt;
        return LoginStates::instanceOf(*token->state);
    }
    return std::nullopt;
}

}  // namespace

void FolivarApp::followCallbackToItsInstance(int argc, char* argv[]) {
    const std::optional<std::string> instance = instanceOfCallback(argc, argv);
    const char* own = std::getenv("FOLIVAR_INSTANCE");
    if (!instance || *instance == (own ? own : "")) return;
    if (!ownsSessionBusName(applicationId(*instance))) return;
    if (instance->empty()) {
        unsetenv("FOLIVAR_INSTANCE");
    } else {
        setenv("FOLIVAR_INSTANCE", instance->c_str(), 1);
    }
}

Glib::RefPtr<FolivarApp> FolivarApp::create() { return Glib::make_refptr_for_instance(new FolivarApp()); }

FolivarApp::FolivarApp()
    : Gtk::Application(applicationId(), Gio::Application::Flags::HANDLES_OPEN), core_(std::make_unique<CoreExecutor>()) {}

FolivarApp::~FolivarApp() = default;

const std::string& FolivarApp::instanceSuffix() {
    static const std::string suffix = [] {
        const char* value = std::getenv("FOLIVAR_INSTANCE");
        return std::string(value ? value : "");
    }();
    return suffix;
}

std::string FolivarApp::applicationId() { return applicationId(instanceSuffix()); }

std::string FolivarApp::applicationId(const std::string& suffix) {
    std::string id = "one.qorvel.folivar";
    if (suffix.empty()) return id;
    // An application id allows only letters, digits, "-" and "_" in its elements: every other
    // byte, and "_" itself, is written as "_" and two hex digits, so distinct suffixes keep
    // distinct ids.
    id += "-";
    for (char c : suffix) {
        if (isApplicationIdCharacter(c)) {
            id += c;
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "_%02X", static_cast<unsigned char>(c));
            id += escaped;
        }
    }
    // D-Bus names are at most 255 bytes long.
    if (id.size() > 255) id.resize(255);
    return id;
}

void FolivarApp::on_startup() {
    Gtk::Application::on_startup();
    adw_init();
    try {
        appState_ = AppState::create(MainExecutor(), core_->executor());
    } catch (const std::exception& failure) {
        startUpFailure_ = errorText(failure);
        log("App", "Cannot start: " + startUpFailure_);
    }
}

void FolivarApp::on_shutdown() {
    quitting_ = true;
    // A job on the worker pool (the start-up update check, an install) resumes its caller on
    // the core or main executor when it ends, so the pool is closed and drained while both
    // still serve: new pool work is refused, transfers give up, and every caller comes back.
    WorkerPool::close();
    const bool drained = drainWorkerPool();
    // The core thread stops before the main thread lets go of the application state, so no core
    // step runs beside its destruction. Core work still queued (with the main-actor coroutines
    // waiting on it) is destroyed with the core executor, while the services it uses still
    // exist; main-actor work still queued on the GLib loop is never run nor destroyed.
    core_->stop();
    appState_.reset();
    // Work that outlived the drain would later resume its caller on the core executor: that
    // executor is left to the process's end rather than freed under it.
    if (!drained) static_cast<void>(core_.release());
    WorkerPool::open();
    Gtk::Application::on_shutdown();
}

bool FolivarApp::drainWorkerPool() {
    // Callers on the main executor resume through the GLib loop, which no longer runs by itself.
    const auto deadline = std::chrono::steady_clock::now() + drainLimit;
    while (!WorkerPool::waitUntilIdle(std::chrono::milliseconds(10))) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        g_main_context_iteration(nullptr, FALSE);
    }
    return true;
}

void FolivarApp::on_activate() {
    if (!quitting_) presentWindow();
}

void FolivarApp::on_open(const type_vec_files& files, const Glib::ustring&) {
    if (quitting_) return;
    presentWindow();
    for (const auto& file : files) handleOpenURL(file->get_uri());
}

void FolivarApp::presentWindow() {
    if (!appState_) {
        presentStartUpFailure();
        return;
    }
    if (window_ == nullptr) {
        window_ = new MainWindow(appState_);
        window_->set_default_size(800, 600);
        // Closing hides the window; the application then lets it go and, having no window
        // left, ends its main loop.
        window_->set_hide_on_close(true);
        window_->signal_hide().connect(sigc::mem_fun(*this, &FolivarApp::releaseWindow));
        add_window(*window_);
    }
    window_->present();
}

void FolivarApp::presentStartUpFailure() {
    if (failureWindow_ == nullptr) {
        failureWindow_ = adw_message_dialog_new(nullptr, "Folivar cannot start", startUpFailure_.c_str());
        adw_message_dialog_add_response(ADW_MESSAGE_DIALOG(failureWindow_), "close", "Close");
        gtk_window_set_application(GTK_WINDOW(failureWindow_), gobj());
        // The message closes itself when answered; the program, with no window left, then ends.
        auto onDestroy = +[](GtkWidget*, gpointer self) { static_cast<FolivarApp*>(self)->failureWindow_ = nullptr; };
        g_signal_connect(failureWindow_, "destroy", G_CALLBACK(onDestroy), this);
    }
    gtk_window_present(GTK_WINDOW(failureWindow_));
}

void FolivarApp::releaseWindow() {
    MainWindow* window = window_;
    window_ = nullptr;
    remove_window(*window);
    // Not inside its own "hide" emission.
    Glib::signal_idle().connect_once([window] { delete window; });
}

void FolivarApp::handleOpenURL(const std::string& url) {
    if (appState_) AuthCallback::handle(url, appState_);
}

}  // namespace folivar
