#pragma once

#include "crdt/Bytes.h"
#include "crdt/CrdtError.h"
#include "crdt/encoding/Limits.h"
#include "crdt/encoding/Reader.h"
#include "crdt/encoding/RleCodecs.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace crdt {

// Reads a run-length column (see RleEncoder) one value at a time, without expanding runs.
// Past the last record it yields nulls, so an omitted column reads as all null; callers that
// need an exact row count check done(). Any malformed record throws CrdtError.
//
// In canonical mode it also rejects everything the canonical encoder never writes: runs
// shorter than two, empty literals, adjacent literals, adjacent null runs, empty null runs,
// equal neighbouring values (inside a literal, or across run/literal boundaries).
template <typename Codec>
class RleDecoder {
public:
    using Value = typename Codec::Value;

    explicit RleDecoder(ByteView data, bool canonical = false) : reader_(data), canonical_(canonical) {}

    // True when no value is left (empty records at the end are skipped over).
    [[gnu::always_inline]] bool done() {
        while (left_ == 0) {
            if (reader_.atEnd()) return true;
            readRecord();
        }
        return false;
    }

    // Inlined into the loops that read columns row by row, where a call returning the optional
    // through memory cost more than reading the value.
    [[gnu::always_inline]] std::optional<Value> next() {
        if (done()) return std::nullopt;
        --left_;
        switch (kind_) {
        case Kind::Run:
            return runValue_;
        case Kind::Literal:
            return readLiteralValue();
        case Kind::Nulls:
            break;
        }
        return std::nullopt;
    }

    // Every value of the column; throws when it holds more than `maxRows`.
    static std::vector<std::optional<Value>> decodeAll(ByteView data, bool canonical = false,
                                                       std::uint64_t maxRows = kMaxColumnRows) {
        RleDecoder decoder(data, canonical);
        std::vector<std::optional<Value>> values;
        while (!decoder.done()) {
            if (values.size() >= maxRows) throw CrdtError("column has too many rows");
            values.push_back(decoder.next());
        }
        return values;
    }

private:
    enum class Kind { Run, Literal, Nulls };

    [[gnu::noinline]] void readRecord() {
        std::int64_t header = reader_.readSlebLenient();
        if (header > 0) {
            startRun(static_cast<std::uint64_t>(header));
        } else if (header < 0) {
            startLiteral(std::uint64_t{0} - static_cast<std::uint64_t>(header));
        } else {
            startNulls(reader_.readUlebLenient());
        }
    }

    void startRun(std::uint64_t count) {
        Value value = Codec::read(reader_);
        if (canonical_) {
            if (count < 2) throw CrdtError("repeat run with count < 2");
            if (havePrevious_ && previous_ == value) throw CrdtError("run repeats the previous value");
        }
        runValue_ = value;
        previous_ = value;
        havePrevious_ = true;
        kind_ = Kind::Run;
        started_ = true;
        left_ = count;
    }

    void startLiteral(std::uint64_t count) {
        if (canonical_) {
            if (count == 0) throw CrdtError("literal run with count 0");
            if (kind_ == Kind::Literal && started_) throw CrdtError("adjacent literal runs");
        }
        kind_ = Kind::Literal;
        started_ = true;
        left_ = count;
    }

    void startNulls(std::uint64_t count) {
        if (canonical_) {
            if (count == 0) throw CrdtError("null run with count 0");
            if (kind_ == Kind::Nulls && started_) throw CrdtError("adjacent null runs");
        }
        kind_ = Kind::Nulls;
        started_ = true;
        havePrevious_ = false;
        left_ = count;
    }

    Value readLiteralValue() {
        Value value = Codec::read(reader_);
        if (canonical_ && havePrevious_ && previous_ == value) {
            throw CrdtError("literal has consecutive equal values");
        }
        previous_ = value;
        havePrevious_ = true;
        return value;
    }

    Reader reader_;
    bool canonical_;
    Kind kind_ = Kind::Nulls;
    bool started_ = false;
    std::uint64_t left_ = 0;
    Value runValue_{};
    Value previous_{};
    bool havePrevious_ = false;
};

using UintRleDecoder = RleDecoder<UintRleCodec>;
using IntRleDecoder = RleDecoder<IntRleCodec>;
using StringRleDecoder = RleDecoder<StringRleCodec>;

}  // namespace crdt
