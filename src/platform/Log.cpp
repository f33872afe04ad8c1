#include "platform/Log.h"

#include <array>
#include <cstdio>
#include <mutex>

namespace folivar {
namespace {

std::mutex& logMutex() {
    static std::mutex mutex;
    return mutex;
}

Log::Sink& currentSink() {
    static Log::Sink sink;
    return sink;
}

void appendHex(std::string& out, unsigned value, int digits) {
    static constexpr char hex[] = "0123456789abcdef";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(value >> shift) & 0xF];
}

// The bytes that begin an escape: the C0 controls, DEL, and 0xC2, which begins a C1 control.
constexpr std::array<bool, 256> kMayBeginEscape = [] {
    std::array<bool, 256> table{};
    for (unsigned byte = 0; byte < 0x20; ++byte) table[byte] = true;
    table[0x7F] = true;
    table[0xC2] = true;
    return table;
}();

bool isC1Control(std::string_view text, std::size_t at) {
    return static_cast<unsigned char>(text[at]) == 0xC2 && at + 1 < text.size() &&
           static_cast<unsigned char>(text[at + 1]) >= 0x80 && static_cast<unsigned char>(text[at + 1]) <= 0x9F;
}

bool needsEscape(std::string_view text, std::size_t at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    return kMayBeginEscape[byte] && (byte != 0xC2 || isC1Control(text, at));
}

// Appends the escape of the control character at `at`; returns how many bytes it took.
std::size_t appendEscape(std::string& out, std::string_view text, std::size_t at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte == '\n') {
        out += "\\n";
    } else if (byte == '\r') {
        out += "\\r";
    } else if (byte == '\t') {
        out += "\\t";
    } else if (byte == 0xC2) {
        out += "\\u";
        appendHex(out, static_cast<unsigned char>(text[at + 1]), 4);
        return 2;
    } else {
        out += "\\x";
        appendHex(out, byte, 2);
    }
    return 1;
}

// Appends `text` with every control character written as an escape. The C1 controls are
// recognised in their UTF-8 form (0xC2 0x80..0x9F); other bytes, invalid UTF-8 included, pass.
// Runs without a control character are copied whole: every line goes through here.
void appendEscaped(std::string& out, std::string_view text) {
    std::size_t plainFrom = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        if (!needsEscape(text, at)) {
            ++at;
            continue;
        }
        out.append(text.substr(plainFrom, at - plainFrom));
        at += appendEscape(out, text, at);
        plainFrom = at;
    }
    out.append(text.substr(plainFrom));
}

}  // namespace

void Log::write(std::string_view tag, std::string_view message) {
    std::string line;
    line.reserve(tag.size() + message.size() + 4);
    line += '[';
    appendEscaped(line, tag);
    line += "] ";
    appendEscaped(line, message);

    std::lock_guard lock(logMutex());
    if (auto& sink = currentSink()) {
        sink(line);
        return;
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void Log::setSink(Sink sink) {
    std::lock_guard lock(logMutex());
    currentSink() = std::move(sink);
}

}  // namespace folivar
