#include "app/auth/LoginStates.h"

#include "platform/Uuid.h"

namespace folivar {

namespace {

// The random part: a UUID in lower-case text, 8-4-4-4-12 hexadecimal digits.
constexpr std::size_t randomLength = 36;

bool isRandomPart(std::string_view text) {
    if (text.size() != randomLength) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

LoginStates::LoginStates(Clock clock, std::string instance) : clock_(std::move(clock)), instance_(std::move(instance)) {
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

std::string LoginStates::issue() {
    forgetExpired();
    std::string state = Uuid::random().lowercaseString();
    if (!instance_.empty()) state = instance_ + "." + state;
    issued_.insert_or_assign(state, clock_());
    return state;
}

std::optional<std::string> LoginStates::instanceOf(std::string_view state) {
    if (state.size() < randomLength || !isRandomPart(state.substr(state.size() - randomLength))) return std::nullopt;
    if (state.size() == randomLength) return std::string();
    // "<instance>.<random>" with an instance of at least one character.
    if (state.size() < randomLength + 2 || state[state.size() - randomLength - 1] != '.') return std::nullopt;
    return std::string(state.substr(0, state.size() - randomLength - 1));
}

bool LoginStates::redeem(const std::string& state) {
    forgetExpired();
    return issued_.erase(state) == 1;
}

void LoginStates::forgetAll() {
    issued_.clear();
    ++generation_;
}

void LoginStates::forgetExpired() {
    const auto now = clock_();
    std::erase_if(issued_, [&](const auto& entry) { return now - entry.second > lifetime; });
}

}  // namespace folivar
