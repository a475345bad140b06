#pragma once
// Global keyboard shortcuts (X11, through keybinder).
#include <functional>
#include <string>
#include <string_view>

#include "wovo/base/result.h"

namespace wovo::shell::gtk {

// "Alt+K" -> "<Alt>K"; empty when a part is not a known modifier or key.
std::string to_gtk_accelerator(std::string_view text);

// Binds `accelerator` ("Alt+K" notation) for the rest of the process. UI thread.
Status bind_global_shortcut(std::string_view accelerator, std::function<void()> handler);

}  // namespace wovo::shell::gtk
