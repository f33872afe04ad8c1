#include "app/content/AppScriptMessageHandler.h"

#include "app/OnCore.h"
#include "app/content/ScriptCall.h"
#include "platform/Log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstring>
#include <exception>
#include <span>
#include <string>
#include <string_view>

namespace folivar {

namespace {

constexpr std::string_view logTag = "AppWebView";

// Whether `body` is an object whose "secret" is exactly `secret`.
bool carriesSecret(JSCValue* body, const std::string& secret) {
    if (!jsc_value_is_object(body)) return false;
    JSCValue* value = jsc_value_object_get_property(body, "secret");
    bool matches = false;
    if (jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        matches = text && secret == text;
        g_free(text);
    }
    g_object_unref(value);
    return matches;
}

// A member of a posted body as text, as GLib gives it (freed with g_free): written as JSON, or,
// for a member that the page script posts as JSON text, that text. Empty when the member has
// no such form, which no message can be read with.
class MemberText {
public:
    enum class Form { json, jsonText };

    MemberText(JSCValue* object, const char* name, Form form) {
        JSCValue* value = jsc_value_object_get_property(object, name);
        if (form == Form::json) {
            text_ = jsc_value_to_json(value, 0);
        } else if (jsc_value_is_string(value)) {
            text_ = jsc_value_to_string(value);
        }
        g_object_unref(value);
    }
    ~MemberText() { g_free(text_); }
    MemberText(const MemberText&) = delete;
    MemberText& operator=(const MemberText&) = delete;

    std::span<char> text() { return text_ ? std::span<char>(text_, std::strlen(text_)) : std::span<char>(); }

private:
    char* text_ = nullptr;
};

void onScriptMessage(WebKitUserContentManager*, JSCValue* body, gpointer data) {
    auto handler = static_cast<std::weak_ptr<AppScriptMessageHandler>*>(data)->lock();
    if (handler) handler->didReceive(body);
}

}  // namespace

AppScriptMessageHandler::AppScriptMessageHandler(std::shared_ptr<BridgeHandler> bridgeHandler,
                                                 asio::any_io_executor mainExecutor, asio::any_io_executor coreExecutor)
    : bridgeHandler_(std::move(bridgeHandler)),
      mainExecutor_(std::move(mainExecutor)),
      coreExecutor_(std::move(coreExecutor)) {
    g_weak_ref_init(&webView_, nullptr);
}

AppScriptMessageHandler::~AppScriptMessageHandler() { g_weak_ref_clear(&webView_); }

void AppScriptMessageHandler::install(WebKitUserContentManager* manager) {
    // The signal holds the handler weakly; the copy goes when the manager does.
    auto* weak = new std::weak_ptr<AppScriptMessageHandler>(weak_from_this());
    // Built with append: GCC 12 warns wrongly (array-bounds) on operator+ here once inlined.
    const std::string signalName = std::string("script-message-received::").append(name);
    g_signal_connect_data(
        manager, signalName.c_str(), G_CALLBACK(onScriptMessage), weak,
        [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<AppScriptMessageHandler>*>(data); },
        GConnectFlags(0));
    webkit_user_content_manager_register_script_message_handler(manager, name, nullptr);
}

void AppScriptMessageHandler::setWebView(WebKitWebView* webView) { g_weak_ref_set(&webView_, webView); }

void AppScriptMessageHandler::didReceive(JSCValue* body) {
    if (!document_ || !carriesSecret(body, document_->secret)) {
        log(logTag, "Refused a message that does not come from the page now shown");
        return;
    }
    // The envelope is read before the payload: the members of a posted body arrive in no fixed
    // order, and a payload too deep to read ends the reading, so an id or type after it would
    // never be seen and the page would get no answer.
    MemberText id(body, "id", MemberText::Form::json);
    MemberText type(body, "type", MemberText::Form::json);
    std::optional<PageMessage> message = [&] {
        MemberText payload(body, "payload", MemberText::Form::jsonText);
        return PageMessage::parse(id.text(), type.text(), payload.text());
    }();
    if (!message) return;
    asio::co_spawn(mainExecutor_, run(shared_from_this(), document_, std::move(*message)), asio::detached);
}

Task<void> AppScriptMessageHandler::run(std::shared_ptr<AppScriptMessageHandler> self,
                                        std::shared_ptr<PageDocument> document, PageMessage message) {
    // The document may have gone since its message arrived; the bridge must not see a request
    // of a document whose subscriptions it has dropped.
    if (!document->current) co_return;
    if (message.refusal) {
        self->respond(*document, message.id, message.refusal->message(), std::nullopt);
        co_return;
    }
    if (message.type == "view.getConfig") {
        self->respond(*document, message.id, std::nullopt, boost::json::value(document->viewConfig.toDictionary()));
        co_return;
    }
    std::shared_ptr<BridgeHandler> bridge = self->bridgeHandler_;
    std::optional<std::string> error;
    std::optional<boost::json::value> result;
    try {
        Task<boost::json::value> operation = bridge->handle(
            std::move(message.type), boost::json::value(std::move(message.payload)), document->viewConfig, document->id);
        result = co_await onCore(self->coreExecutor_, std::move(operation));
    } catch (const std::exception& failure) {
        error = failure.what();
    }
    self->respond(*document, message.id, error, result);
}

void AppScriptMessageHandler::respond(const PageDocument& document, std::int64_t id,
                                      const std::optional<std::string>& error,
                                      const std::optional<boost::json::value>& result) {
    if (!document.current) return;
    auto* webView = static_cast<WebKitWebView*>(g_weak_ref_get(&webView_));
    if (!webView) return;
    std::string script = ScriptCall::respond(id, error, result);
    webkit_web_view_evaluate_javascript(webView, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    g_object_unref(webView);
}

}  // namespace folivar
