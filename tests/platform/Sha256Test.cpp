/*
 * Compares Sha256 with published digests, then checks that hashing a file gives the same result as
 * hashing its bytes in memory, and that a missing file throws.
 */
#include "platform/Sha256.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace folivar {
namespace {

TEST(Sha256, KnownDigestsInLowerCaseHex) {
    const std::pair<std::string, std::string_view> cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& [input, digest] : cases) {
        EXPECT_EQ(Sha256::hex(input), digest);
        // The byte span overload must agree with the text one.
        EXPECT_EQ(Sha256::hex(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size())), digest);
    }
}

TEST(Sha256, FileDigestMatchesDigestOfItsBytes) {
    test::TempDir dir;
    std::string content;
    // The pattern repeats every 251 bytes, so blocks of a power-of-two size differ from their
    // neighbours and a skipped or repeated one changes the digest.
    for (int i = 0; i < 200000; ++i) content += static_cast<char>(i * 31 % 251);  // spans many read chunks
    // The temporary stream closes at the semicolon, so the content is on disk before it is hashed.
    std::ofstream(dir / "bundle.zip", std::ios::binary) << content;
    std::ofstream(dir / "empty.zip", std::ios::binary).flush();

    EXPECT_EQ(Sha256::fileHex(dir / "bundle.zip"), Sha256::hex(content));
    EXPECT_EQ(Sha256::fileHex(dir / "empty.zip"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha256, MissingFileThrows) {
    test::TempDir dir;
    EXPECT_THROW(Sha256::fileHex(dir / "absent.zip"), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace folivar
