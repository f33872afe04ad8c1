#pragma once

#include "crdt/Bytes.h"
#include "crdt/CrdtError.h"
#include "crdt/encoding/Limits.h"
#include "crdt/encoding/RleDecoder.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace crdt {

// Reads a delta column (see DeltaEncoder). Like RleDecoder it yields nulls past the end and,
// in canonical mode, rejects differences that were not run-length encoded canonically.
class DeltaDecoder {
public:
    explicit DeltaDecoder(ByteView data, bool canonical = false) : rle_(data, canonical) {}

    [[gnu::always_inline]] bool done() { return rle_.done(); }

    [[gnu::always_inline]] std::optional<std::int64_t> next() {
        std::optional<std::int64_t> difference = rle_.next();
        if (!difference) return std::nullopt;
        base_ = static_cast<std::int64_t>(static_cast<std::uint64_t>(base_) +
                                          static_cast<std::uint64_t>(*difference));
        return base_;
    }

    static std::vector<std::optional<std::int64_t>> decodeAll(ByteView data, bool canonical = false,
                                                              std::uint64_t maxRows = kMaxColumnRows) {
        DeltaDecoder decoder(data, canonical);
        std::vector<std::optional<std::int64_t>> values;
        while (!decoder.done()) {
            if (values.size() >= maxRows) throw CrdtError("column has too many rows");
            values.push_back(decoder.next());
        }
        return values;
    }

private:
    std::int64_t base_ = 0;
    IntRleDecoder rle_;
};

}  // namespace crdt
