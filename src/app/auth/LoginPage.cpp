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
    // The auth server hands the state back in the callback, which tells the callback of this
    // sign-in from a link opened by anyone else.
    auto loginURL = [auth, state = appState->loginStates().issue()] {
        boost::urls::url url = auth->getLoginURL();
        url.params().append({LoginStates::queryItem, state});
        return std::string(url.buffer());
    };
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
