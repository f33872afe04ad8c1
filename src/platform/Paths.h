#pragma once

#include <filesystem>

namespace folivar {

// The per-user base folders of the XDG base directory convention. A variable that is unset,
// empty or not an absolute path is ignored, as the convention asks, and the default under
// the home folder is used. Nothing is created here. Safe from any thread as long as nobody
// changes the environment at the same time.
class Paths {
public:
    // $XDG_DATA_HOME, default ~/.local/share.
    static std::filesystem::path dataHome();
    // $XDG_CONFIG_HOME, default ~/.config.
    static std::filesystem::path configHome();
    // $HOME, or the account's home folder from the password database when HOME is unset.
    static std::filesystem::path home();
};

}  // namespace folivar
