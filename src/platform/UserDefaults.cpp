/*
 * Keeps settings in one JSON file with no copy in memory between calls. Getters and setters lock
 * mutex_ and load the whole object with read(); a change goes back through write(). The lock spans
 * both halves, so two threads on one instance cannot lose each other's change.
 */
#include "platform/UserDefaults.h"

#include "platform/AtomicFile.h"
#include "platform/Paths.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fstream>
#include <iterator>
#include <system_error>

namespace folivar {

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)) {}

std::filesystem::path UserDefaults::standardFile() { return Paths::configHome() / "folivar" / "defaults.json"; }

std::shared_ptr<UserDefaults> UserDefaults::standard() { return std::make_shared<UserDefaults>(standardFile()); }

std::optional<std::string> UserDefaults::getString(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const auto values = read();
    // Points into values, so the text is copied out before values goes away.
    const auto* value = values.if_contains(key);
    if (!value || !value->is_string()) return std::nullopt;
    return std::string(value->get_string());
}

void UserDefaults::setString(std::string_view key, std::string_view value) {
    std::lock_guard lock(mutex_);
    auto values = read();
    values[key] = value;
    write(values);
}

void UserDefaults::remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    auto values = read();
    if (values.erase(key) == 0) return;
    write(values);
}

// Expects mutex_ to be held. An empty file fails to parse and a root such as [1] is not an object,
// so both give an empty object.
boost::json::object UserDefaults::read() const {
    std::ifstream input(file_, std::ios::binary);
    if (!input) return {};
    const std::string text{std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
    if (input.bad()) return {};
    boost::system::error_code error;
    auto parsed = boost::json::parse(text, error);
    if (error || !parsed.is_object()) return {};
    return std::move(parsed.get_object());
}

void UserDefaults::write(const boost::json::object& values) const {
    // A bare file name has no parent folder to create.
    if (file_.has_parent_path()) std::filesystem::create_directories(file_.parent_path());
    AtomicFile::write(file_, boost::json::serialize(values));
}

}  // namespace folivar
