#include "core/Configuration.h"

#include "core/BuildSettings.h"
#include "platform/Log.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace folivar {
namespace {

boost::urls::url absoluteURL(const char* text) {
    // A malformed build setting is a packaging mistake; failing on first use makes it loud.
    return boost::urls::url(boost::urls::parse_absolute_uri(text).value());
}

std::string asciiLowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return text;
}

}  // namespace

const ServerConfiguration& ServerConfiguration::production() {
    static const ServerConfiguration pair{absoluteURL(buildSettings::productionRelayURL),
                                          absoluteURL(buildSettings::productionAuthURL)};
    return pair;
}

const ServerConfiguration& ServerConfiguration::loopback() {
    static const ServerConfiguration pair{absoluteURL("ws://127.0.0.1:7070"),
                                          absoluteURL("http://127.0.0.1:3001")};
    return pair;
}

ServerConfiguration ServerConfiguration::current() {
    if (const char* value = std::getenv("FOLIVAR_ENV")) {
        // Only ASCII letters can spell the accepted words, so ASCII lower-casing is enough;
        // blanks are not trimmed on purpose.
        const std::string environment = asciiLowercase(value);
        if (environment == "prod" || environment == "production") {
            log("Config", "Using production (env override)");
            return production();
        }
        if (environment == "dev" || environment == "development" || environment == "local") {
            log("Config", "Using loopback development servers (env override)");
            return loopback();
        }
    }
    log("Config", "RELEASE: Using production");
    return production();
}

}  // namespace folivar
