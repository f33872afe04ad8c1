#pragma once

#include <filesystem>
#include <functional>
#include <set>
#include <string>

namespace folivar::test {

// The names of the temporary files (".tmp-...") in the folder.
std::set<std::string> temporaryFiles(const std::filesystem::path& folder);

// Forks a process that runs `save` over and over (with 0, 1, 2, ...) and kills it with SIGKILL
// at a random moment, until a kill leaves in the folder a temporary file that was not there
// before, as a program killed while it saves does. Returns the new ones; empty when a minute of
// kills left none.
std::set<std::string> killSavesUntilOneIsLeft(const std::filesystem::path& folder, const std::function<void(int)>& save);

}  // namespace folivar::test
