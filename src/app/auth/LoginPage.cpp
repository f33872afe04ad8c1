#include "app/auth/LoginPage.h"

#include "app/ErrorText.h"
#include "app/OnCore.h"
#include "platform/Log.h"

#include <gio/gio.h>

namespace folivar {

OpenURI defaultBrowser() {
    return [](const std::string& uri) {
        // Asynchronous, so a slow desktop portal never holds up the window.
        g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, nullptr, nullptr);
    };
}

Task<void> openLoginPage(std::shared_ptr<AppState> appState, std::string tag, OpenURI openURI) {
    auto auth = appState->authManager();
    auto loginURL = [auth] { return std::string(auth->getLoginURL().buffer()); };
    std::string url;
    try {
        url = co_await onCore(appState->coreExecutor(), loginURL);
    } catch (const std::exception& error) {
        log(tag, "Failed to get login URL: " + errorDiagnostic(error));
        co_return;
    }
    openURI(url);
}

}  // namespace folivar
