/*
 * Checks how Paths picks the data, config and home folders from the environment. Each test sets
 * its variables through ScopedEnv objects, whose destructors restore the earlier state, so tests
 * sharing this process do not affect each other.
 */
#include "platform/Paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace folivar {
namespace {

// Sets an environment variable for one test and puts the old value back afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied before setenv, which may invalidate the pointer getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Not copied, so the name must outlive the object; string literals do.
    const char* name_;
    // Empty when the variable was unset, which differs from set to "".
    std::optional<std::string> old_;
};

TEST(Paths, XdgVariablesWinWhenAbsolute) {
    ScopedEnv data("XDG_DATA_HOME", "/tmp/folivar-data");
    ScopedEnv config("XDG_CONFIG_HOME", "/tmp/folivar-config");
    EXPECT_EQ(Paths::dataHome(), "/tmp/folivar-data");
    EXPECT_EQ(Paths::configHome(), "/tmp/folivar-config");
}

TEST(Paths, DefaultsUnderHomeWhenUnsetEmptyOrRelative) {
    ScopedEnv home("HOME", "/home/someone");
    for (const char* value : {static_cast<const char*>(nullptr), "", "relative/dir"}) {
        ScopedEnv data("XDG_DATA_HOME", value);
        ScopedEnv config("XDG_CONFIG_HOME", value);
        EXPECT_EQ(Paths::dataHome(), "/home/someone/.local/share");
        EXPECT_EQ(Paths::configHome(), "/home/someone/.config");
    }
}

TEST(Paths, HomeFallsBackToAccountWhenHomeUnset) {
    ScopedEnv home("HOME", nullptr);
    std::filesystem::path found = Paths::home();
    EXPECT_TRUE(found.is_absolute()) << found;
}

}  // namespace
}  // namespace folivar
