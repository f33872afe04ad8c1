#include "app/auth/LoginStates.h"

#include "platform/Uuid.h"

namespace folivar {

LoginStates::LoginStates(Clock clock) : clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

std::string LoginStates::issue() {
    forgetExpired();
    std::string state = Uuid::random().lowercaseString();
    issued_.insert_or_assign(state, clock_());
    return state;
}

bool LoginStates::redeem(const std::string& state) {
    forgetExpired();
    return issued_.erase(state) == 1;
}

void LoginStates::forgetExpired() {
    const auto now = clock_();
    std::erase_if(issued_, [&](const auto& entry) { return now - entry.second > lifetime; });
}

}  // namespace folivar
