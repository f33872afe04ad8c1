/*
 * Saves a variable's value, changes it, and writes the saved one back on destruction; an empty
 * optional stands for an unset variable both ways.
 */
#include "support/ScopedEnv.h"

#include <cstdlib>

namespace folivar::test {
namespace {

void assign(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    // Copied before assign(), because setenv may invalidate what getenv returned.
    if (const char* previous = std::getenv(name_.c_str())) previous_ = previous;
    assign(name_, value);
}

ScopedEnv::~ScopedEnv() { assign(name_, previous_); }

}  // namespace folivar::test
