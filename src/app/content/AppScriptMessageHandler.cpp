#include "app/content/AppScriptMessageHandler.h"

#include "app/OnCore.h"
#include "app/content/ScriptCall.h"
#include "core/bridge/BridgeParameters.h"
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

// A member of a posted body, held until read.
class Member {
public:
    Member(JSCValue* object, const char* name) : value_(jsc_value_object_get_property(object, name)) {}
    ~Member() { g_object_unref(value_); }
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;

    bool isNumber() const { return jsc_value_is_number(value_); }
    bool isText() const { return jsc_value_is_string(value_); }
    // A text's length in UTF-16 code units, read without converting the text. Each unit takes
    // at least one byte of UTF-8, so this is never more than the text's size in UTF-8.
    std::size_t length() const {
        JSCValue* length = jsc_value_object_get_property(value_, "length");
        const double units = jsc_value_to_double(length);
        g_object_unref(length);
        return units > 0 ? static_cast<std::size_t>(units) : 0;
    }
    // Whether a text holds no lone surrogate, which UTF-8 cannot hold: read without converting
    // the text, and at once for text of only Latin-1 characters.
    bool isWellFormed() const {
        JSCValue* result = jsc_value_object_invoke_method(value_, "isWellFormed", G_TYPE_NONE);
        const bool wellFormed = jsc_value_is_boolean(result) && jsc_value_to_boolean(result);
        g_object_unref(result);
        return wellFormed;
    }
    JSCValue* value() const { return value_; }

private:
    JSCValue* value_;
};

// Text as GLib gives it, freed with g_free; empty when there is none.
class OwnedText {
public:
    explicit OwnedText(char* text) : text_(text) {}
    ~OwnedText() { g_free(text_); }
    OwnedText(const OwnedText&) = delete;
    OwnedText& operator=(const OwnedText&) = delete;

    std::span<char> text() { return text_ ? std::span<char>(text_, std::strlen(text_)) : std::span<char>(); }

private:
    char* text_;
};

// Whether `body` is an object whose "secret" is exactly `secret` (which is ASCII): a text of
// any other length is not converted to be compared.
bool carriesSecret(JSCValue* body, const std::string& secret) {
    if (!jsc_value_is_object(body)) return false;
    const Member member(body, "secret");
    if (!member.isText() || member.length() != secret.size()) return false;
    OwnedText text(jsc_value_to_string(member.value()));
    const auto bytes = text.text();
    return std::string_view(bytes.data(), bytes.size()) == secret;
}

// The message `body` holds, read only as far as it may be: the id first, then the lengths of
// the type and the payload (which the page script posts as JSON text), and only when those fit
// PageMessage::kMaxSize and the payload can be written as UTF-8 the texts themselves. Nothing
// for a body that is not a message.
std::optional<PageMessage> readMessage(JSCValue* body) {
    const Member id(body, "id");
    const Member type(body, "type");
    const Member payload(body, "payload");
    // Anything else is no message; none of these needs its text read to tell.
    if (!id.isNumber() || !type.isText() || !payload.isText()) return std::nullopt;
    OwnedText idText(jsc_value_to_json(id.value(), 0));
    constexpr std::size_t envelope = std::string_view(R"({"id":,"type":,"payload":})").size();
    const std::size_t units = envelope + idText.text().size() + type.length() + payload.length();
    if (units > PageMessage::kMaxSize) return PageMessage::refusedUnread(idText.text(), PageMessage::tooLarge());
    // The page script writes a lone surrogate as an escape, but a page posting by itself may
    // not; UTF-8 could not carry the text.
    if (!payload.isWellFormed()) {
        return PageMessage::refusedUnread(idText.text(), BridgeParameters::invalidText("payload"));
    }
    OwnedText typeText(jsc_value_to_json(type.value(), 0));
    OwnedText payloadText(jsc_value_to_string(payload.value()));
    return PageMessage::parse(idText.text(), typeText.text(), payloadText.text());
}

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
    std::optional<PageMessage> message = readMessage(body);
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
