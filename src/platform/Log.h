#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace folivar {

// Diagnostics: one whole line per call on standard output, safe from any thread.
// Lines begin with the component's tag in brackets ("[Store] Opened ..."). There are no
// levels and no log file; a token or other secret must never be passed here.
//
// A line is always one line: control characters in the tag or the message (values from outside,
// such as an e-mail in a token or a URL, could otherwise start a forged line) are written as
// escapes: "\n", "\r", "\t", and "\x" with two hex digits for the other C0 controls and DEL,
// "\u" with four hex digits for the C1 controls (U+0080 to U+009F).
class Log {
public:
    using Sink = std::function<void(const std::string& line)>;

    // Writes "[<tag>] <message>" followed by a newline, in one piece, control characters escaped.
    static void write(std::string_view tag, std::string_view message);

    // Sends lines to `sink` instead of standard output while set; an empty sink restores
    // standard output. Used by tests that check which lines a component writes.
    static void setSink(Sink sink);
};

// Shorthand for Log::write.
inline void log(std::string_view tag, std::string_view message) { Log::write(tag, message); }

}  // namespace folivar
