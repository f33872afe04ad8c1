#pragma once

#include <optional>
#include <string>

namespace folivar::test {

// Sets an environment variable (or removes it, for no value) while it exists, and puts the
// previous state back afterwards.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

}  // namespace folivar::test
