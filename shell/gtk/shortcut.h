#pragma once
// Global keyboard shortcuts: an X11 key grab (keybinder) on X11 desktops, the GlobalShortcuts
// portal on Wayland ones.
#include <functional>
#include <string>
#include <string_view>

#include "wovo/base/result.h"

namespace wovo::shell::gtk {

// "Alt+K" -> "<Alt>K"; empty when a part is not a known modifier or key.
std::string to_gtk_accelerator(std::string_view text);

// Binds `accelerator` ("Alt+K" notation) for the rest of the process, in the way the desktop
// allows (see plan_shortcut). An error when it is no accelerator or an X11 desktop refuses the
// grab; `unavailable` gets the reason where the key cannot reach the application from everywhere.
// The portal knows the application by `app_id` and shows `description` to the user. UI thread.
Status bind_global_shortcut(std::string_view accelerator, const std::string& app_id,
                            const std::string& description, std::function<void()> handler,
                            std::function<void(std::string)> unavailable);

}  // namespace wovo::shell::gtk
