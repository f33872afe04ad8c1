#include "platform/Base64.h"

#include <gtest/gtest.h>

#include <random>

namespace folivar {
namespace {

std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64, EncodesRfc4648Vectors) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},         {"f", "Zg=="},        {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {"\xfb\xff\xbf", "+/+/"},  // the two characters that differ from base64url
    };
    for (auto [plain, encoded] : cases) {
        EXPECT_EQ(Base64::encode(plain), encoded);
        EXPECT_EQ(Base64::decode(encoded), bytesOf(plain)) << encoded;
    }
}

TEST(Base64, LongInputHasNoLineBreaksAndRoundTrips) {
    std::mt19937 random(7);
    std::vector<std::uint8_t> bytes(3000);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    std::string text = Base64::encode(bytes);
    EXPECT_EQ(text.size(), 4000u);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(Base64::decode(text), bytes);
}

TEST(Base64, RejectsAnythingOutsideTheStrictForm) {
    const std::string_view invalid[] = {
        "Zg",          // missing padding
        "Zg=",         // short padding
        "Zm9",         // length not a multiple of four
        "Z===",        // too much padding
        "====",        // padding only
        "Zg==Zg==",    // padding in the middle
        "Zm=v",        // "=" inside a group
        "Zm9v\n",      // line break
        "Zm9v\r\nYmFy",
        " Zm9v",       // blanks
        "Zm 9v",
        "Zm9v\t",
        "Zm-_",        // base64url characters
        std::string_view("Zm\0v", 4),
        "Zm9\xc3\xa9",  // non-ASCII
    };
    for (auto text : invalid) EXPECT_EQ(Base64::decode(text), std::nullopt) << text;
}

}  // namespace
}  // namespace folivar
