#pragma once

#include "platform/Base64.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

// Sign-in tokens built by the tests: header, payload and signature segments in base64url
// without padding, as an auth server would send them. The signature is never checked.
namespace folivar::test {

inline std::string base64url(std::string_view bytes) {
    std::string text = Base64::encode(bytes);
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    text.erase(std::find(text.begin(), text.end(), '='), text.end());
    return text;
}

inline const std::string& tokenHeader() {
    static const std::string header = base64url(R"({"alg":"HS256","typ":"JWT"})");
    return header;
}

inline const std::string& tokenSignature() {
    static const std::string signature = base64url("not a real signature");
    return signature;
}

// A token whose payload segment is `payloadSegment` exactly.
inline std::string tokenWithPayloadSegment(std::string_view payloadSegment) {
    return tokenHeader() + "." + std::string(payloadSegment) + "." + tokenSignature();
}

inline std::string tokenWithPayload(std::string_view payloadJSON) {
    return tokenWithPayloadSegment(base64url(payloadJSON));
}

inline boost::json::object claims(std::string_view sub, std::string_view email, std::int64_t exp,
                                  std::int64_t iat = 1'700'000'000) {
    return boost::json::object{{"sub", sub}, {"email", email}, {"exp", exp}, {"iat", iat}};
}

inline std::string tokenFor(const boost::json::object& payload) { return tokenWithPayload(boost::json::serialize(payload)); }

inline std::string tokenFor(std::string_view sub, std::string_view email, std::int64_t exp) {
    return tokenFor(claims(sub, email, exp));
}

// The fixed "now" of the tests, and a clock for AuthManager that answers whatever `now` holds.
inline constexpr std::int64_t testNow = 1'800'000'000;

inline std::chrono::system_clock::time_point atSecond(std::int64_t seconds) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

}  // namespace folivar::test
