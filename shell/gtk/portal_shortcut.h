#pragma once
// A global shortcut through the desktop's GlobalShortcuts portal (org.freedesktop.portal), the
// way Wayland desktops hand keys to applications: the desktop owns the key, may ask the user to
// confirm or change it, and signals each press over the session bus.
#include <functional>
#include <string>

namespace wovo::shell::gtk {

// "ALT+k" from "<Alt>K": the freedesktop shortcut trigger notation the portal takes.
std::string to_portal_trigger(const std::string& gtk_accelerator);

// Asks the portal for `trigger` under the shortcut id "toggle"; `activated` runs on each press.
// Where the session has no such portal, or it binds no key, `unavailable` runs once with the
// reason. Both on the UI thread; the binding lasts as long as the process.
void bind_portal_shortcut(const std::string& app_id, const std::string& description,
                          const std::string& trigger, std::function<void()> activated,
                          std::function<void(std::string)> unavailable);

}  // namespace wovo::shell::gtk
