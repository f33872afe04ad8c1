/*
 * Gives each namespace folder one WebKit network session, found again through a static table of
 * weak pointers, and cancels the downloads that session starts.
 */
#include "app/content/PageWebData.h"

#include "app/content/LoggedURI.h"
#include "platform/Log.h"
#include "platform/OwnerOnly.h"

#include <map>

namespace folivar {

namespace fs = std::filesystem;

std::shared_ptr<PageWebData> PageWebData::forNamespace(const fs::path& namespaceDirectory) {
    static std::map<fs::path, std::weak_ptr<PageWebData>> living;
    fs::path folder = folderFor(namespaceDirectory);
    // A new folder gets an empty weak_ptr, whose lock() fails just as an expired one does, so both
    // cases go on to make a new object. The weak entry does not keep a session open.
    std::weak_ptr<PageWebData>& entry = living[folder];
    if (auto webData = entry.lock()) return webData;
    auto webData = std::make_shared<PageWebData>(folder);
    entry = webData;
    return webData;
}

fs::path PageWebData::folderFor(const fs::path& namespaceDirectory) { return namespaceDirectory / "web"; }

PageWebData::PageWebData(const fs::path& folder) {
    OwnerOnly::createFolder(folder / "data");
    OwnerOnly::createFolder(folder / "cache");
    session_ = webkit_network_session_new((folder / "data").c_str(), (folder / "cache").c_str());
    g_signal_connect(session_, "download-started", G_CALLBACK(onDownloadStarted), nullptr);
}

PageWebData::~PageWebData() { g_object_unref(session_); }

void PageWebData::onDownloadStarted(WebKitNetworkSession*, WebKitDownload* download, gpointer) {
    webkit_download_cancel(download);
    WebKitURIRequest* request = webkit_download_get_request(download);
    // A missing request or URI is logged as empty text, so no null pointer is turned into a
    // string.
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    log("AppWebView", "Refused download: " + loggedURI(uri ? uri : ""));
}

}  // namespace folivar
