/*
 * Feeds archives to Zip::extractAll and inspects what lands on disk. Good archives come from
 * ZipBuilder or the zip command and must unpack with their links intact. Bad ones are built with
 * escaping paths, or made by patching header bytes in a finished archive, and must end in
 * ZipError. Since a refused archive may already have written some entries, the tests also check
 * where files appeared and how many bytes they take.
 */
#include "platform/Zip.h"

#include "support/FileBytes.h"
#include "support/TempDir.h"
#include "support/ZipBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <iterator>

namespace folivar {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::ZipBuilder;

void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every path under `root`, relative to it, links not followed.
std::vector<std::string> listTree(const fs::path& root) {
    std::vector<std::string> names;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        names.push_back(it->path().lexically_relative(root).string());
    }
    // Directory iteration order is unspecified, so sorting is what lets two trees be compared.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Zip, ExtractsFilesFoldersAndLinksInside) {
    TempDir dir;
    ZipBuilder()
        .file("manifest.json", "{}")
        .folder("assets/")
        .file("assets/app.js", "console.log(1)")
        .file("deep/er/still/page.html", "<p>")
        .symlink("assets/current.js", "app.js")
        .symlink("top", "deep/er")
        .writeTo(dir / "bundle.zip");

    // Neither "out" nor "nested" exists yet; extraction has to create both.
    Zip::extractAll(dir / "bundle.zip", dir / "out" / "nested");
    auto out = dir / "out" / "nested";
    EXPECT_EQ(test::readFileText(out / "manifest.json"), "{}");
    EXPECT_EQ(test::readFileText(out / "assets/app.js"), "console.log(1)");
    EXPECT_EQ(test::readFileText(out / "deep/er/still/page.html"), "<p>");
    EXPECT_TRUE(fs::is_symlink(out / "assets/current.js"));
    EXPECT_EQ(test::readFileText(out / "assets/current.js"), "console.log(1)");
    // "top" points to deep/er, so this path reads deep/er/still/page.html through the link.
    EXPECT_EQ(test::readFileText(out / "top/still/page.html"), "<p>");
}

// Bundles are usually made with the zip command: folder entries, deflated files, a link kept
// as a link (-y).
TEST(Zip, ExtractsArchivesMadeByTheZipCommand) {
    TempDir dir;
    auto source = dir / "source";
    fs::create_directories(source / "web" / "img");
    writeFile(source / "manifest.json", "{\"id\": \"a\"}");
    // A long run of one letter shrinks well, so the zip command deflates it instead of storing it.
    writeFile(source / "web" / "index.html", std::string(50000, 'a'));
    writeFile(source / "web" / "img" / "empty.png", "");
    fs::create_symlink("index.html", source / "web" / "start.html");
    // Changing into the source first keeps entry names relative to it, so both trees list the same
    // names afterwards.
    std::string command = "cd '" + source.string() + "' && zip -q -r -y '" + (dir / "made.zip").string() + "' .";
    ASSERT_EQ(std::system(command.c_str()), 0);

    Zip::extractAll(dir / "made.zip", dir / "out");
    EXPECT_EQ(listTree(dir / "out"), listTree(source));
    EXPECT_EQ(test::readFileText(dir / "out" / "web" / "index.html"), std::string(50000, 'a'));
    EXPECT_TRUE(fs::is_symlink(dir / "out" / "web" / "start.html"));
    EXPECT_EQ(fs::read_symlink(dir / "out" / "web" / "start.html"), "index.html");
}

// Hostile archives: each is refused, and nothing appears outside the destination.
TEST(Zip, HostileArchivesChangeNothingOutsideTheDestination) {
    struct Case {
        const char* what;
        std::function<void(ZipBuilder&, const fs::path& outside)> build;
    };
    // A path through a link is refused even if the link stays inside, as with "alias". In the last
    // case "../a/.." seen from b looks like the destination itself, but "a" leads to ".", so the
    // final ".." climbs to the destination's parent.
    const std::vector<Case> cases = {
        {"zip-slip ../", [](ZipBuilder& zip, const fs::path&) { zip.file("ok.txt", "1").file("../evil.txt", "x"); }},
        {"zip-slip deep", [](ZipBuilder& zip, const fs::path&) { zip.file("a/b/../../../../outside/evil.txt", "x"); }},
        {"absolute path",
         [](ZipBuilder& zip, const fs::path& outside) { zip.file((outside / "evil.txt").string(), "x"); }},
        {"relative link out, file through it",
         [](ZipBuilder& zip, const fs::path&) { zip.symlink("link", "../../outside").file("link/evil.txt", "x"); }},
        {"absolute link out, file through it",
         [](ZipBuilder& zip, const fs::path& outside) {
             zip.symlink("link", outside.string()).file("link/evil.txt", "x");
         }},
        {"link to a file outside, then overwrite",
         [](ZipBuilder& zip, const fs::path& outside) {
             // Both entries have the same name: opening the second for writing would follow the
             // link and overwrite the file outside.
             zip.symlink("victim", (outside / "victim.txt").string()).file("victim", "overwritten");
         }},
        {"link inside, file through it",
         [](ZipBuilder& zip, const fs::path&) { zip.folder("real/").symlink("alias", "real").file("alias/evil", "x"); }},
        {"chain of links each inside on its own",
         [](ZipBuilder& zip, const fs::path&) { zip.symlink("a", ".").symlink("b/c", "../a/.."); }},
    };

    for (const auto& item : cases) {
        SCOPED_TRACE(item.what);
        TempDir sandbox;
        auto outside = sandbox / "outside";
        // Two levels below the sandbox, so "../../outside" in the cases above really reaches the
        // outside folder.
        auto destination = sandbox / "tmp" / "dest";
        fs::create_directories(outside);
        writeFile(outside / "victim.txt", "original");
        ZipBuilder zip;
        item.build(zip, outside);
        zip.writeTo(sandbox / "hostile.zip");

        EXPECT_THROW(Zip::extractAll(sandbox / "hostile.zip", destination), ZipError);

        EXPECT_EQ(listTree(outside), std::vector<std::string>{"victim.txt"});
        EXPECT_EQ(test::readFileText(outside / "victim.txt"), "original");
        // Catches strays elsewhere in the sandbox. For example, "../evil.txt" would land at
        // tmp/evil.txt, which matches none of the expected names.
        for (const auto& name : listTree(sandbox.path())) {
            bool expected = name == "hostile.zip" || name == "tmp" || name.rfind("tmp/dest", 0) == 0 ||
                            name.rfind("outside", 0) == 0;
            EXPECT_TRUE(expected) << name;
        }
    }
}

// Patches the Unix mode kept in the central directory of a one-entry archive.
std::string withUnixMode(std::string zip, std::uint16_t mode) {
    // Finds the first central directory record only, hence the need for a one-entry archive.
    auto at = zip.find(std::string("PK\x01\x02", 4));
    if (at == std::string::npos) throw std::runtime_error("no central directory");
    // The external attributes start at offset 38 of the record, and their upper half holds the
    // Unix mode, low byte first. Mode 0020644 is 0x21a4, so a4 goes to offset 40 and 21 to offset
    // 41.
    zip[at + 40] = static_cast<char>(mode & 0xff);
    zip[at + 41] = static_cast<char>(mode >> 8);
    return zip;
}

TEST(Zip, RefusesDeviceFiles) {
    // The file type bits of a character device and of a block device.
    for (std::uint16_t type : {std::uint16_t{0020000}, std::uint16_t{0060000}}) {
        TempDir dir;
        writeFile(dir / "dev.zip", withUnixMode(ZipBuilder().stored().file("dev", "").bytes(), type | 0644));
        EXPECT_THROW(Zip::extractAll(dir / "dev.zip", dir / "out"), ZipError) << type;
        EXPECT_FALSE(fs::exists(dir / "out" / "dev"));
    }
}

TEST(Zip, DamagedDataFailsTheCrcCheck) {
    TempDir dir;
    // Stored without compression, the text appears verbatim in the archive and can be found and
    // altered.
    auto bytes = ZipBuilder().stored().file("page.html", "hello, this is the page content").bytes();
    auto at = bytes.find("this is the page");
    ASSERT_NE(at, std::string::npos);
    // One changed letter leaves sizes and headers consistent, so only the checksum can reveal it.
    bytes[at] = 'T';
    writeFile(dir / "damaged.zip", bytes);
    EXPECT_THROW(Zip::extractAll(dir / "damaged.zip", dir / "out"), ZipError);
}

std::uint64_t bytesUnder(const fs::path& root) {
    std::uint64_t total = 0;
    // An archive may be refused before the destination is created; that counts as 0 bytes.
    if (!fs::exists(root)) return total;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) total += entry.file_size();
    }
    return total;
}

// Sets the uncompressed size every header of the archive declares (local headers and central
// directory) to `size`: a hostile archive whose headers understate what it expands to.
std::string withDeclaredSize(std::string bytes, std::uint32_t size) {
    // Writes the size as four little-endian bytes after each matching signature; 10 becomes 0a 00
    // 00 00.
    const auto patch = [&](const char* signature, std::size_t sizeOffset) {
        for (auto at = bytes.find(signature, 0, 4); at != std::string::npos; at = bytes.find(signature, at + 4, 4)) {
            for (int i = 0; i < 4; ++i) bytes[at + sizeOffset + i] = static_cast<char>((size >> (8 * i)) & 0xff);
        }
    };
    // The size field sits at offset 22 in a local header but at 24 in a central record, which has
    // an extra two-byte version field near its start.
    patch("PK\x03\x04", 22);
    patch("PK\x01\x02", 24);
    return bytes;
}

TEST(Zip, ArchivesBeyondTheEntryAndSizeCapsAreRefused) {
    struct Case {
        const char* what;
        std::function<std::string()> archive;
        Zip::Limits limits;
        std::string refusal;  // empty: extracts
    };
    // Builds `count` entries of `size` bytes each, named f0, f1 and so on.
    const auto files = [](int count, std::size_t size) {
        ZipBuilder zip;
        for (int i = 0; i < count; ++i) zip.file("f" + std::to_string(i), std::string(size, 'a' + i % 26));
        return zip.bytes();
    };
    // Both caps are inclusive: 4 files of 2500 bytes make exactly 10,000 and extract, but fail
    // under 9,999. Folders use up entries as well, so a/, b/ and c exceed a cap of 2.
    const Case cases[] = {
        {"entries at the cap", [&] { return files(50, 10); }, {1'000'000, 50}, ""},
        {"one entry more", [&] { return files(51, 10); }, {1'000'000, 50}, "Refused archive with more than 50 entries"},
        {"folders count as entries", [] { return ZipBuilder().folder("a/").folder("b/").file("c", "").bytes(); },
         {1'000'000, 2}, "Refused archive with more than 2 entries"},
        {"bytes at the cap", [&] { return files(4, 2500); }, {10'000, 100}, ""},
        {"one byte more", [&] { return files(4, 2500) ; }, {9'999, 100},
         "Refused archive whose files add up to more than 9999 bytes"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.what);
        TempDir dir;
        writeFile(dir / "bundle.zip", item.archive());
        if (item.refusal.empty()) {
            Zip::extractAll(dir / "bundle.zip", dir / "out", item.limits);
            continue;
        }
        try {
            Zip::extractAll(dir / "bundle.zip", dir / "out", item.limits);
            ADD_FAILURE() << "extracted";
        } catch (const ZipError& error) {
            EXPECT_EQ(std::string(error.what()), item.refusal);
        }
        // Entries written before the refusal may remain, but together they must stay within the
        // cap.
        EXPECT_LE(bytesUnder(dir / "out"), item.limits.maxTotalBytes);
    }

    // Headers that understate what an entry expands to do not get it past the cap: nothing
    // beyond the declared size is written.
    TempDir dir;
    // The headers declare 10 bytes for 5,000,000 zeros, so a check of declared sizes against the
    // 1,000,000 cap would let the entry through.
    writeFile(dir / "lying.zip", withDeclaredSize(ZipBuilder().zeros("big", 5'000'000).bytes(), 10));
    EXPECT_THROW(Zip::extractAll(dir / "lying.zip", dir / "out", {1'000'000, 100}), ZipError);
    EXPECT_LE(bytesUnder(dir / "out"), 10u);
}

// A one-megabyte archive holding a file of zeros that expands past the default cap of 1 GiB:
// refused before the disk fills.
TEST(Zip, SmallArchiveThatExpandsPastOneGibibyteIsRefused) {
    TempDir dir;
    // The padding alone is 1 MiB above the cap of 1,073,741,824 bytes.
    ZipBuilder().file("index.html", "<p>").zeros("padding.bin", (1ull << 30) + (1 << 20)).writeTo(dir / "bomb.zip");
    // Confirms the archive itself is under 2 MiB, so its own size gives no hint of the expansion.
    EXPECT_LT(fs::file_size(dir / "bomb.zip"), 2u << 20);
    try {
        Zip::extractAll(dir / "bomb.zip", dir / "out");
        ADD_FAILURE() << "extracted";
    } catch (const ZipError& error) {
        EXPECT_EQ(std::string(error.what()), "Refused archive whose files add up to more than 1073741824 bytes");
    }
    // Less than 1 MiB on disk shows the refusal came before the padding was expanded to any great
    // extent; the small index.html may be there.
    EXPECT_LT(bytesUnder(dir / "out"), 1u << 20);
}

TEST(Zip, NotAnArchiveFails) {
    TempDir dir;
    writeFile(dir / "plain.zip", "this is not a zip archive at all");
    EXPECT_THROW(Zip::extractAll(dir / "plain.zip", dir / "out"), ZipError);
    // A missing archive is reported as ZipError too, so callers have one type to catch for both
    // cases.
    EXPECT_THROW(Zip::extractAll(dir / "absent.zip", dir / "out2"), ZipError);
}

}  // namespace
}  // namespace folivar
