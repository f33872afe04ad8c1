#pragma once

#include <webkit/webkit.h>

#include <filesystem>
#include <string>

namespace folivar {

// Serves the files of installed apps to their web views under "folivar-app://<folder key>/<path>".
//
// Each web view is granted the folder that holds its current entry page and can read the
// regular files inside it and nothing else: not files outside it (through "..", encoded dots,
// absolute paths or links that lead out), not another folder's files, not file:// URLs (file
// access from pages stays off). Refused and missing files get a 404 response. The scheme is
// secure and CORS-enabled, so a page's relative fetch and module scripts work, and each folder
// is its own origin.
//
// Main thread only. A web view's grant lasts until it is replaced or revoked.
class AppFileScheme {
public:
    static constexpr const char* name = "folivar-app";

    // Registers the scheme on `context`; registering again on the same context does nothing.
    static void install(WebKitWebContext* context);

    // Lets `webView` read `folder` (replacing its earlier grant) and returns the URI of
    // `relativeFile` inside it.
    static std::string grant(WebKitWebView* webView, const std::filesystem::path& folder,
                             const std::filesystem::path& relativeFile);

    // Takes back the web view's grant (its pages can then read no app file).
    static void revoke(WebKitWebView* webView);
};

}  // namespace folivar
