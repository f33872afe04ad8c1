#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace folivar {

// The one-time values that tie a sign-in callback to a sign-in this program started: each
// browser sign-in the user starts puts a fresh random `state` on the login URL, and the auth
// server hands it back in the callback. redeem() accepts a state only once, and only within
// `lifetime` of its issue; a callback without such a state is not the user's own sign-in.
//
// A main-actor object (AppState owns one); the values live only in memory, so a restart
// forgets them and a callback for a sign-in started before asks first. A value also ends with
// the session it was issued in: every sign-in and sign-out calls forgetAll().
//
// Each value names the instance that issued it, "<instance suffix>.<random>" (just "<random>"
// without a suffix): the desktop has one handler of folivar:// links for every instance, and
// the program it starts hands the callback to the instance its state names (FolivarApp).
class LoginStates {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr std::chrono::minutes lifetime{10};
    // The query item of the login URL and of the callback that carries the value.
    static constexpr const char* queryItem = "state";

    // `clock`: the steady clock when empty. `instance`: the instance suffix of this program,
    // empty for none.
    explicit LoginStates(Clock clock = {}, std::string instance = {});

    // A fresh value (122 random bits after the instance suffix), remembered until it is
    // redeemed or too old.
    std::string issue();
    // The instance suffix a value of this form names ("" for none), or nothing for any other text.
    static std::optional<std::string> instanceOf(std::string_view state);
    // True, once, for a value issued here not longer than `lifetime` ago; it is forgotten
    // either way. Values past their lifetime are forgotten on the way.
    bool redeem(const std::string& state);
    // Forgets every value issued so far.
    void forgetAll();
    // How many times forgetAll() has run: a value redeemed before a later forgetAll() belongs to
    // a session that has ended.
    std::uint64_t generation() const { return generation_; }

private:
    void forgetExpired();

    Clock clock_;
    std::string instance_;
    std::map<std::string, std::chrono::steady_clock::time_point> issued_;
    std::uint64_t generation_ = 0;
};

}  // namespace folivar
