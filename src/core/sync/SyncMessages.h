#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace folivar {

// The messages of store sync and live updates on the relay WebSocket: what the client sends
// (SyncClientMessage) and what it accepts from the relay (SyncRelayMessage). Each message is
// one JSON object whose "type" names its case. Plain immutable values; "data" members carry
// base64 text that this layer neither encodes nor checks.
//
// Decoding reads "type" first, then every member of the chosen record (each one required,
// of the right JSON type); members no record names are ignored. Failures throw
// JSONDecodingError (core/json/JSONDecodingError.h): "Unknown type: <value>" for a type no case
// has, keyNotFound / typeMismatch for a missing or mistyped member, dataCorrupted for text
// that is not JSON. Nothing partial is ever produced.

// Document key to its head hashes in lower-case hex, as Store::getHeadsMap() gives them.
using HeadsMap = std::map<std::string, std::vector<std::string>>;

struct SyncClientMessage {
    struct SyncStartMessage {
        std::string store;
        HeadsMap heads;
        friend bool operator==(const SyncStartMessage&, const SyncStartMessage&) = default;
    };
    struct ChangesMessage {
        struct DocChange {
            std::string doc;
            std::string data;
            friend bool operator==(const DocChange&, const DocChange&) = default;
        };
        std::string store;
        std::vector<DocChange> changes;
        // Absent: the "deletions" member is left out (never written as null).
        std::optional<std::vector<std::string>> deletions;
        friend bool operator==(const ChangesMessage&, const ChangesMessage&) = default;
    };

    std::variant<SyncStartMessage, ChangesMessage> message;

    // Compact JSON: "type" first, then the record's members in field order.
    std::string encode() const;
    static SyncClientMessage decode(std::string_view bytes);

    friend bool operator==(const SyncClientMessage&, const SyncClientMessage&) = default;
};

struct SyncRelayMessage {
    struct DocChange {
        std::string doc;
        std::string data;
        friend bool operator==(const DocChange&, const DocChange&) = default;
    };

    struct SyncDiffMessage {
        std::string type;
        std::string store;
        std::vector<std::string> clientNeeds;
        std::vector<std::string> relayNeeds;
        friend bool operator==(const SyncDiffMessage&, const SyncDiffMessage&) = default;
    };
    struct ChangesMessage {
        using DocChange = SyncRelayMessage::DocChange;
        std::string type;
        std::string store;
        std::vector<DocChange> changes;
        friend bool operator==(const ChangesMessage&, const ChangesMessage&) = default;
    };
    struct SyncCompleteMessage {
        std::string type;
        std::string store;
        HeadsMap heads;
        friend bool operator==(const SyncCompleteMessage&, const SyncCompleteMessage&) = default;
    };
    // A sync message per document key.
    struct LiveChangesMessage {
        using DocChange = SyncRelayMessage::DocChange;
        std::string type;
        std::string store;
        std::vector<DocChange> changes;
        friend bool operator==(const LiveChangesMessage&, const LiveChangesMessage&) = default;
    };
    // A whole saved document per key.
    struct LiveDocumentsMessage {
        using DocData = SyncRelayMessage::DocChange;
        std::string type;
        std::string store;
        std::vector<DocData> documents;
        friend bool operator==(const LiveDocumentsMessage&, const LiveDocumentsMessage&) = default;
    };
    // A block of encoded changes per key.
    struct LiveIncrementalMessage {
        using DocChange = SyncRelayMessage::DocChange;
        std::string type;
        std::string store;
        std::vector<DocChange> changes;
        friend bool operator==(const LiveIncrementalMessage&, const LiveIncrementalMessage&) = default;
    };
    struct LiveDeletionsMessage {
        std::string type;
        std::string store;
        std::vector<std::string> deletions;
        friend bool operator==(const LiveDeletionsMessage&, const LiveDeletionsMessage&) = default;
    };

    // The cases in the order of their "type" values: "sync_diff", "changes", "sync_complete",
    // "live_changes", "live_documents", "live_incremental", "live_deletions".
    std::variant<SyncDiffMessage, ChangesMessage, SyncCompleteMessage, LiveChangesMessage, LiveDocumentsMessage,
                 LiveIncrementalMessage, LiveDeletionsMessage>
        message;

    // The bytes of one received frame.
    static SyncRelayMessage decode(std::string_view bytes);
    // The stored "type" first, then the record's members in field order.
    std::string encode() const;

    friend bool operator==(const SyncRelayMessage&, const SyncRelayMessage&) = default;
};

}  // namespace folivar
