#include "app/AuthCallback.h"

#include "app/AppState.h"
#include "platform/Log.h"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace folivar {

namespace {

// The URL as logged: the value of every "token" item is hidden, because a URL such as
// "?token&token=<secret>" is refused for its first item while a later one carries the secret.
std::string withTokenValuesHidden(const boost::urls::url_view& url, const boost::urls::encoding_opts& options) {
    if (!url.has_query()) return std::string(url.buffer());
    std::string query;
    for (const auto& item : url.encoded_params()) {
        if (!query.empty()) query += '&';
        query += item.key;
        if (!item.has_value) continue;
        query += '=';
        const bool isToken = item.key.decode(options) == AuthCallback::tokenItem;
        query += isToken ? std::string_view("***") : std::string_view(item.value);
    }
    boost::urls::url logged(url);
    logged.set_encoded_query(query);
    return std::string(logged.buffer());
}

}  // namespace

AuthCallback::Outcome AuthCallback::read(std::string_view text) {
    auto parsed = boost::urls::parse_uri_reference(text);
    if (!parsed || !parsed->has_scheme() || parsed->scheme() != scheme) return NotACallback{};
    const boost::urls::url_view url = *parsed;

    // The decoded host is compared; the encoded one is logged, so the line stays one line.
    if (!url.has_authority() || url.encoded_host().empty()) return UnknownHost{"nil"};
    if (url.host() != host) return UnknownHost{std::string(url.encoded_host())};

    // "+" is a plain character in these query items, not a space.
    boost::urls::encoding_opts plusIsPlus;
    plusIsPlus.space_as_plus = false;
    if (url.has_query()) {
        std::optional<std::string> state;
        for (const auto& item : url.params(plusIsPlus)) {
            if (item.key == stateItem && item.has_value && !state) state = item.value;
        }
        for (const auto& item : url.params(plusIsPlus)) {
            if (item.key != tokenItem) continue;
            if (!item.has_value) break;
            return Token{item.value, std::move(state)};
        }
    }
    return Invalid{withTokenValuesHidden(url, plusIsPlus)};
}

void AuthCallback::handle(std::string_view url, const std::shared_ptr<AppState>& appState) {
    Outcome outcome = read(url);
    if (auto* unknown = std::get_if<UnknownHost>(&outcome)) {
        log(tag, "Unknown URL scheme host: " + unknown->host);
    } else if (auto* invalid = std::get_if<Invalid>(&outcome)) {
        log(tag, "Invalid auth callback URL: " + invalid->url);
    } else if (auto* token = std::get_if<Token>(&outcome)) {
        appState->startTask(appState->handleAuthCallback(std::move(token->value), std::move(token->state)));
    }
}

}  // namespace folivar
