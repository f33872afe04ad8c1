#pragma once

namespace folivar {

// The few styles of the settings screens that Adwaita has no class for (row cards, badges and
// their colours), installed once for the default display.
void installSettingsStyle();

}  // namespace folivar
