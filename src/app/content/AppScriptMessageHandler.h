#pragma once

#include "app/content/PageMessage.h"
#include "core/bridge/BridgeHandler.h"
#include "core/views/ViewConfiguration.h"
#include "platform/Executor.h"

#include <webkit/webkit.h>

#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace folivar {

// Receives the messages a page posts to "folivar" and writes each reply back into the page.
//
// A well-formed message ({id: whole number, type: text, payload: dictionary}) starts its own
// task on the main executor, so one page has many requests in flight and their replies come
// in the order they finish; anything else is dropped without reply or log. A message whose
// payload cannot be read (PageMessage::refusal) is answered with that error. "view.getConfig"
// is answered here with the current view; every other type goes to the bridge handler on the
// core executor together with the current view. A reply whose web view is gone is dropped.
//
// Main thread only. Holds its web view weakly; each message's task holds the handler.
class AppScriptMessageHandler : public std::enable_shared_from_this<AppScriptMessageHandler> {
public:
    static constexpr const char* name = "folivar";

    AppScriptMessageHandler(std::shared_ptr<BridgeHandler> bridgeHandler, ViewConfiguration viewConfig,
                            asio::any_io_executor mainExecutor, asio::any_io_executor coreExecutor);
    ~AppScriptMessageHandler();
    AppScriptMessageHandler(const AppScriptMessageHandler&) = delete;
    AppScriptMessageHandler& operator=(const AppScriptMessageHandler&) = delete;

    // Receives the messages posted to "folivar" in the pages of `manager`'s web views.
    void install(WebKitUserContentManager* manager);
    // Where replies go; held weakly.
    void setWebView(WebKitWebView* webView);
    void setViewConfig(ViewConfiguration viewConfig) { viewConfig_ = std::move(viewConfig); }
    const ViewConfiguration& viewConfig() const { return viewConfig_; }

    // One message body as the page posted it.
    void didReceive(JSCValue* body);

private:
    static Task<void> run(std::shared_ptr<AppScriptMessageHandler> self, PageMessage message);
    void respond(std::int64_t id, const std::optional<std::string>& error,
                 const std::optional<boost::json::value>& result);

    std::shared_ptr<BridgeHandler> bridgeHandler_;
    ViewConfiguration viewConfig_;
    asio::any_io_executor mainExecutor_;
    asio::any_io_executor coreExecutor_;
    GWeakRef webView_;
};

}  // namespace folivar
