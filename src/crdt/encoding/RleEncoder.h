#pragma once

#include "crdt/Bytes.h"
#include "crdt/encoding/RleCodecs.h"
#include "crdt/encoding/Writer.h"

#include <cstdint>
#include <optional>

namespace crdt {

// Writes a nullable column as run-length records, byte for byte as other implementations
// write it (their change hashes depend on it):
//   sLEB n > 0: a run, one value repeated n times;   sLEB n < 0: a literal of |n| values;
//   0 then uLEB k: k nulls.
// A value seen once becomes a literal of one, never a run of one; a literal is closed as soon
// as its last value repeats, and that value starts a run.
template <typename Codec>
class RleEncoder {
public:
    using Value = typename Codec::Value;

    void append(Value value) {
        // Most values continue the run before them: that case stays inline in callers' loops.
        if (state_ == State::Run && Value(current_) == value) {
            ++rows_;
            ++count_;
            return;
        }
        appendToRecord(value);
    }

    void appendNull() {
        ++rows_;
        if (state_ == State::Nulls) {
            ++count_;
            return;
        }
        startNulls();
    }

    void append(const std::optional<Value>& value) {
        if (value) {
            append(*value);
        } else {
            appendNull();
        }
    }

    // `count` copies of the same value (or nulls); same bytes as appending one at a time.
    void appendRepeated(const std::optional<Value>& value, std::uint64_t count) {
        for (std::uint64_t i = 0; i < count; ++i) append(value);
    }

    std::uint64_t rows() const { return rows_; }

    // Emits what is pending and hands over the column; the encoder starts again empty.
    Bytes finish() {
        flush();
        rows_ = 0;
        return out_.take();
    }

    // Emits what is pending into `column` (cleared first) and starts again empty, keeping both
    // buffers' capacity: for encoders reused across many small columns.
    void finishInto(Bytes& column) {
        flush();
        rows_ = 0;
        column.assign(out_.bytes().begin(), out_.bytes().end());
        out_.clear();
    }

private:
    using Stored = typename Codec::Stored;
    enum class State { Empty, Lone, Run, Literal, Nulls };

    // Every other value: it starts, grows or ends a record.
    [[gnu::noinline]] void appendToRecord(Value value) {
        ++rows_;
        switch (state_) {
        case State::Empty:
            startLone(value);
            break;
        case State::Lone:
            if (Value(current_) == value) {
                state_ = State::Run;
                count_ = 2;
            } else {
                Codec::write(literal_, Value(current_));
                literalCount_ = 1;
                current_ = Stored(value);
                state_ = State::Literal;
            }
            break;
        case State::Run:
            if (Value(current_) == value) {
                ++count_;
            } else {
                flush();
                startLone(value);
            }
            break;
        case State::Literal:
            if (Value(current_) == value) {
                writeLiteral(false);
                state_ = State::Run;
                count_ = 2;
            } else {
                Codec::write(literal_, Value(current_));
                ++literalCount_;
                current_ = Stored(value);
            }
            break;
        case State::Nulls:
            flush();
            startLone(value);
            break;
        }
    }

    [[gnu::noinline]] void startNulls() {
        flush();
        state_ = State::Nulls;
        count_ = 1;
    }

    void startLone(Value value) {
        current_ = Stored(value);
        state_ = State::Lone;
    }

    // Writes the pending literal; with `includeCurrent` its pending last value belongs to it.
    void writeLiteral(bool includeCurrent) {
        std::uint64_t count = literalCount_ + (includeCurrent ? 1 : 0);
        out_.writeSleb(-static_cast<std::int64_t>(count));
        out_.writeBytes(literal_.view());
        if (includeCurrent) Codec::write(out_, Value(current_));
        literal_.clear();
        literalCount_ = 0;
    }

    void flush() {
        switch (state_) {
        case State::Empty:
            break;
        case State::Lone:
            out_.writeSleb(-1);
            Codec::write(out_, Value(current_));
            break;
        case State::Run:
            out_.writeSleb(static_cast<std::int64_t>(count_));
            Codec::write(out_, Value(current_));
            break;
        case State::Literal:
            writeLiteral(true);
            break;
        case State::Nulls:
            out_.writeSleb(0);
            out_.writeUleb(count_);
            break;
        }
        state_ = State::Empty;
    }

    State state_ = State::Empty;
    Stored current_{};
    std::uint64_t count_ = 0;
    Writer literal_;
    std::uint64_t literalCount_ = 0;
    Writer out_;
    std::uint64_t rows_ = 0;
};

using UintRleEncoder = RleEncoder<UintRleCodec>;
using IntRleEncoder = RleEncoder<IntRleCodec>;
using StringRleEncoder = RleEncoder<StringRleCodec>;

}  // namespace crdt
