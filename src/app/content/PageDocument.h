#pragma once

#include "core/views/ViewConfiguration.h"
#include "platform/Uuid.h"

#include <memory>
#include <optional>
#include <string>

namespace folivar {

// One document (one load of a page) in an app's web view, as the host knows it. Its copy of the
// page script holds `secret` and sends it with every message, so the host tells its messages
// from those of frames and of other documents; `viewConfig` is the view it was loaded for and
// `id` names it to the bridge, which keeps its subscriptions under that id (not secret, may be
// logged). It acts only while `current`: from its commit until the next document, a view
// switch or teardown replaces it, after which nothing it sends is carried out or answered.
// Main thread only.
struct PageDocument {
    std::string id;
    std::string secret;
    ViewConfiguration viewConfig;
    bool current = false;
    // The bridge's push callback for this document's subscriptions, once registered.
    std::optional<std::string> pushCallbackId;

    static std::shared_ptr<PageDocument> make(ViewConfiguration viewConfig) {
        auto document = std::make_shared<PageDocument>();
        document->id = Uuid::random().string();
        document->secret = Uuid::random().lowercaseString();
        document->viewConfig = std::move(viewConfig);
        return document;
    }
};

}  // namespace folivar
