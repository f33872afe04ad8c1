#pragma once

#include <boost/json/object.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace folivar {

// Small per-user settings that outlive the program (the device id), kept as one JSON object
// in one file, by default $XDG_CONFIG_HOME/folivar/defaults.json.
//
// Every read goes to the file, so several instances on the same file (and several program
// instances) see each other's writes. A missing, unreadable or damaged file reads as empty;
// a write replaces the whole file atomically (a crash leaves the old or the new file) and
// creates its folder when needed. A damaged file is replaced by the first write. Safe from
// any thread.
class UserDefaults {
public:
    explicit UserDefaults(std::filesystem::path file);

    // The defaults of this user: a store on the standard file.
    static std::shared_ptr<UserDefaults> standard();
    static std::filesystem::path standardFile();

    const std::filesystem::path& file() const { return file_; }

    // The text stored under `key`; nothing when the key is absent or holds something else.
    std::optional<std::string> getString(std::string_view key) const;

    // Store `value` under `key`, keeping the other keys. Throws
    // std::filesystem::filesystem_error when the file cannot be written.
    void setString(std::string_view key, std::string_view value);

    // Remove `key`; nothing is written when it is absent. Throws like setString.
    void remove(std::string_view key);

private:
    boost::json::object read() const;
    void write(const boost::json::object& values) const;

    std::filesystem::path file_;
    mutable std::mutex mutex_;
};

}  // namespace folivar
