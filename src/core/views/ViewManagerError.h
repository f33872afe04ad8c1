#pragma once

#include "platform/Error.h"

#include <string>

namespace folivar {

// Failures of the view records: "View not found: <id>" and "System store is not available"
// (the namespace has no system store that can be opened).
class ViewManagerError : public Error {
public:
    enum class Kind { viewNotFound, systemStoreNotAvailable };

    static ViewManagerError viewNotFound(std::string viewId) { return {Kind::viewNotFound, std::move(viewId)}; }
    static ViewManagerError systemStoreNotAvailable() { return {Kind::systemStoreNotAvailable, {}}; }

    Kind kind() const { return kind_; }
    // The view id of viewNotFound; empty otherwise.
    const std::string& viewId() const { return viewId_; }

    std::string message() const override;
    std::string diagnostic() const override;

private:
    ViewManagerError(Kind kind, std::string viewId) : kind_(kind), viewId_(std::move(viewId)) {}

    Kind kind_;
    std::string viewId_;
};

}  // namespace folivar
