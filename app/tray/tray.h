#pragma once
// The tray menu: Show, Hide, Quit.
#include <functional>

#include "wovo/shell/app.h"

namespace wovo {

shell::TrayDescription get_system_tray();

// "show_app" shows the main window without focusing it, "hide_app" minimizes it, "quit" calls
// `save` (its outcome is not looked at) and ends the process with status 0. Icon clicks and other
// ids do nothing.
void system_tray_handle(shell::App& app, const shell::TrayEvent& event,
                        const std::function<void()>& save);

}  // namespace wovo
