#pragma once

#include "app/content/PageDocument.h"
#include "app/content/PageMessage.h"
#include "core/bridge/BridgeHandler.h"
#include "platform/Executor.h"

#include <webkit/webkit.h>

#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace folivar {

// Receives the messages posted to "folivar" in a web view and writes each reply back into the
// page.
//
// Only the current document's messages are carried out: one that does not carry that
// document's secret (a frame, a document that has gone, a page without the injected script)
// is refused with a log line and no reply, its other members unread. A well-formed message
// ({id: whole number, type: text, payload: JSON text of a dictionary}) then starts its own task
// on the main executor, so one page has many requests in flight and their replies come in the
// order they finish; anything else is dropped without reply or log. A message that cannot be
// carried out (PageMessage::refusal) is answered with that error; one whose texts are longer
// than PageMessage::kMaxSize is refused by their lengths, before any of them is converted, so
// it costs the host no more than WebKit's delivery of it. Each message acts for its document:
// "view.getConfig" is answered here with the document's view, every other type goes to the
// bridge handler on the core executor with that view and the document's id. A reply is
// written only while its document is still current and the web view is there; otherwise it
// is dropped.
//
// Main thread only. Holds its web view weakly; each message's task holds the handler.
class AppScriptMessageHandler : public std::enable_shared_from_this<AppScriptMessageHandler> {
public:
    static constexpr const char* name = "folivar";

    AppScriptMessageHandler(std::shared_ptr<BridgeHandler> bridgeHandler, asio::any_io_executor mainExecutor,
                            asio::any_io_executor coreExecutor);
    ~AppScriptMessageHandler();
    AppScriptMessageHandler(const AppScriptMessageHandler&) = delete;
    AppScriptMessageHandler& operator=(const AppScriptMessageHandler&) = delete;

    // Receives the messages posted to "folivar" in the pages of `manager`'s web views.
    void install(WebKitUserContentManager* manager);
    // Where replies go; held weakly.
    void setWebView(WebKitWebView* webView);
    // The document whose messages are carried out from now on; none refuses every message.
    void setDocument(std::shared_ptr<PageDocument> document) { document_ = std::move(document); }

    // One message body as the page posted it.
    void didReceive(JSCValue* body);

private:
    static Task<void> run(std::shared_ptr<AppScriptMessageHandler> self, std::shared_ptr<PageDocument> document,
                          PageMessage message);
    void respond(const PageDocument& document, std::int64_t id, const std::optional<std::string>& error,
                 const std::optional<boost::json::value>& result);

    std::shared_ptr<BridgeHandler> bridgeHandler_;
    std::shared_ptr<PageDocument> document_;
    asio::any_io_executor mainExecutor_;
    asio::any_io_executor coreExecutor_;
    GWeakRef webView_;
};

}  // namespace folivar
