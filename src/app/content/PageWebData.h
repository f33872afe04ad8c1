#pragma once

#include <webkit/webkit.h>

#include <filesystem>
#include <memory>

namespace folivar {

// The web data of one user namespace's app pages: local storage, IndexedDB, cookies and cache
// in a WebKit network session kept under <namespace>/web (made owner-only), so pages of one
// account never see what pages of another kept. Downloads that these pages start are
// cancelled as they start, before anything is written, with one log line naming the URL.
//
// The web views of one namespace share its object while any of them lives. Main thread only.
class PageWebData {
public:
    // The web data of the namespace in `namespaceDirectory`, made when none lives.
    static std::shared_ptr<PageWebData> forNamespace(const std::filesystem::path& namespaceDirectory);

    explicit PageWebData(const std::filesystem::path& folder);
    ~PageWebData();
    PageWebData(const PageWebData&) = delete;
    PageWebData& operator=(const PageWebData&) = delete;

    WebKitNetworkSession* session() const { return session_; }

    // The folder under a namespace's directory that holds its pages' web data.
    static std::filesystem::path folderFor(const std::filesystem::path& namespaceDirectory);

private:
    static void onDownloadStarted(WebKitNetworkSession* session, WebKitDownload* download, gpointer);

    WebKitNetworkSession* session_;
};

}  // namespace folivar
