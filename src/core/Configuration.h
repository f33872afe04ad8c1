#pragma once

#include <boost/url/url.hpp>

namespace folivar {

// The pair of server endpoints the program talks to: the relay's WebSocket endpoint and the
// auth server's base URL. There is no settings file: `current()` picks one of the two
// compiled-in pairs from the FOLIVAR_ENV environment variable, afresh on every call, and logs
// its choice. Safe to call from any thread; the pairs are immutable once made.
struct ServerConfiguration {
    boost::urls::url relayURL;
    boost::urls::url authURL;

    // The production endpoints, from the build settings (FOLIVAR_PRODUCTION_RELAY_URL and
    // FOLIVAR_PRODUCTION_AUTH_URL at configure time).
    static const ServerConfiguration& production();

    // The development relay and auth server on the loopback interface.
    static const ServerConfiguration& loopback();

    // "prod"/"production" and "dev"/"development"/"local" (any case) override the choice;
    // anything else, or no variable, selects production.
    static ServerConfiguration current();

    friend bool operator==(const ServerConfiguration&, const ServerConfiguration&) = default;
};

}  // namespace folivar
