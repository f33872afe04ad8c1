#pragma once
// A deterministic text editing trace: someone typing, with backspaces and jumps of the cursor,
// one edit per keystroke. bench/reference/editing_trace.mjs makes the same trace, edit for edit,
// so both engines do the same work. The text stays ASCII, so an index means the same on both
// sides.
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct Edit {
    std::uint32_t position = 0;
    std::uint32_t deleteCount = 0;  // 0 or 1
    char typed = 0;                 // 0 = none
};

// 32-bit generator with the same results in C++ and JavaScript (mulberry32).
class TraceRandom {
public:
    explicit TraceRandom(std::uint32_t seed) : state_(seed) {}
    std::uint32_t next() {
        state_ += 0x6d2b79f5u;
        std::uint32_t t = state_;
        t = (t ^ (t >> 15)) * (t | 1u);
        t ^= t + (t ^ (t >> 7)) * (t | 61u);
        return t ^ (t >> 14);
    }

private:
    std::uint32_t state_;
};

inline constexpr std::size_t kTraceEdits = 259778;

inline std::vector<Edit> editingTrace(std::size_t edits = kTraceEdits, std::uint32_t seed = 23) {
    static constexpr char kLetters[] = "etaoinshrdlucmfwypvbgkjqxz     ";
    TraceRandom random(seed);
    std::vector<Edit> trace;
    trace.reserve(edits);
    std::uint32_t length = 0, cursor = 0;
    while (trace.size() < edits) {
        if (random.next() % 100 < 3) cursor = random.next() % (length + 1);
        if (random.next() % 100 < 12 && cursor > 0) {
            --cursor;
            --length;
            trace.push_back({cursor, 1, 0});
        } else {
            char typed = kLetters[random.next() % (sizeof kLetters - 1)];
            trace.push_back({cursor, 0, typed});
            ++cursor;
            ++length;
        }
    }
    return trace;
}

// The text the trace leaves, for checking a run.
inline std::string traceText(const std::vector<Edit>& trace) {
    std::string text;
    for (const auto& edit : trace) {
        text.erase(edit.position, edit.deleteCount);
        if (edit.typed) text.insert(text.begin() + edit.position, edit.typed);
    }
    return text;
}

}  // namespace bench
