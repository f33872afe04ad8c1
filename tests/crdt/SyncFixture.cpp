/*
 * Converts between hex text and bytes, and reads the recorded sync messages that tests compare
 * against. The loader goes line by line and picks the field from the first word. A "message" line
 * opens a new entry and the lines after it fill that entry, so their order in the file matters.
 * Bytes and hashes both arrive as hex words, and a missing file, an odd hex length or a bad hash
 * throws instead of yielding partial data.
 */
#include "SyncFixture.h"

#include "support/BuildPaths.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace crdt::synctest {

Bytes fromHex(const std::string& text) {
    if (text.size() % 2 != 0) throw std::runtime_error("odd hex length: " + text);
    Bytes bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        // Two digits make one byte: "4201" gives 0x42, 0x01.
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

std::string toHex(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0f];
    }
    return text;
}

namespace {

// Reads what is left of the line, so the tag must already be taken off. No words left gives an
// empty list.
std::vector<ChangeHash> hashes(std::istringstream& words) {
    std::vector<ChangeHash> result;
    std::string word;
    while (words >> word) {
        auto hash = ChangeHash::fromHex(word);
        if (!hash) throw std::runtime_error("bad hash in fixture: " + word);
        result.push_back(*hash);
    }
    return result;
}

}  // namespace

std::vector<ReferenceMessage> loadReferenceMessages() {
    std::ifstream file(std::string(folivar::test::sourceDir()) + "/tests/crdt/fixtures/sync/sync.txt");
    if (!file) throw std::runtime_error("missing fixture sync.txt");
    std::vector<ReferenceMessage> messages;
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream words(line);
        std::string tag;
        words >> tag;
        if (tag == "message") {
            std::string text;
            words >> text;
            // The other tags write through `back()`, which needs this entry to exist.
            messages.push_back({});
            messages.back().bytes = fromHex(text);
        } else if (tag == "heads") {
            messages.back().heads = hashes(words);
        } else if (tag == "need") {
            messages.back().need = hashes(words);
        } else if (tag == "have") {
            std::string bloom;
            words >> bloom;
            ReferenceMessage::Have have;
            // A dash marks an empty filter, since splitting at spaces cannot yield an empty word.
            if (bloom != "-") have.bloom = fromHex(bloom);
            have.lastSync = hashes(words);
            messages.back().have.push_back(std::move(have));
        } else if (tag == "changes") {
            std::string text;
            while (words >> text) messages.back().changes.push_back(fromHex(text));
        } else if (tag == "filtered") {
            messages.back().filtered = hashes(words);
        }
    }
    return messages;
}

}  // namespace crdt::synctest
