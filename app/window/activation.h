#pragma once
#include "wovo/shell/app.h"
#include "wovo/shell/window.h"

namespace wovo {

// Toggles the main window: hides it when visible, else shows and focuses it.
void activation_shortcut_handler(shell::Window& window);

// A later launch of the application: a plain one shows and focuses the window, a toggling one acts
// as the activation shortcut does.
void relaunch_handler(shell::Window& window, shell::Relaunch request);

}  // namespace wovo
