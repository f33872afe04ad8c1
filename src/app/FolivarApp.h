#pragma once

#include "app/AppState.h"
#include "platform/Executor.h"

#include <gtkmm/application.h>

#include <memory>
#include <string>

namespace folivar {

class MainWindow;

// The application and its one window. The application id carries the instance suffix, so
// instances with different suffixes run side by side while a second launch of the same
// instance hands its command line URLs (the browser's folivar://auth callback) to the running
// one, where each reaches handleOpenURL(). Owns the core executor and creates the AppState at
// start-up; the window is made on the first activation or open. When the AppState cannot be
// made (another process holds the data folder) the one window is a message saying why, and
// closing it ends the program.
class FolivarApp : public Gtk::Application {
public:
    static Glib::RefPtr<FolivarApp> create();
    ~FolivarApp() override;

    // The desktop starts the program for a folivar:// link without FOLIVAR_INSTANCE, whichever
    // instance began the sign-in. When a sign-in callback among `argv` carries the state of
    // another instance (LoginStates), and that instance is running, this process becomes that
    // instance by setting FOLIVAR_INSTANCE, so it hands the link to it. An instance that is not
    // running is never started this way. Call before anything reads the instance suffix.
    static void followCallbackToItsInstance(int argc, char* argv[]);

    // FOLIVAR_INSTANCE, read once; empty when unset, which means no instance.
    static const std::string& instanceSuffix();
    // "one.qorvel.folivar", or with the instance suffix appended as "-<suffix>" in the form an
    // application id allows.
    static std::string applicationId();
    static std::string applicationId(const std::string& suffix);

    const std::shared_ptr<AppState>& appState() const { return appState_; }
    MainWindow* window() const { return window_; }

protected:
    FolivarApp();

    void on_startup() override;
    void on_shutdown() override;
    void on_activate() override;
    void on_open(const type_vec_files& files, const Glib::ustring& hint) override;

private:
    void presentWindow();
    void presentStartUpFailure();
    void releaseWindow();
    void handleOpenURL(const std::string& url);
    static bool drainWorkerPool();

    // Only freed when no pool job can still resume a caller on it (see on_shutdown).
    std::unique_ptr<CoreExecutor> core_;
    std::shared_ptr<AppState> appState_;
    MainWindow* window_ = nullptr;
    // Why start-up could not make the AppState; empty when it could.
    std::string startUpFailure_;
    GtkWidget* failureWindow_ = nullptr;
    // Set once shutdown begins: a launch handed over from a second instance opens nothing.
    bool quitting_ = false;
};

}  // namespace folivar
