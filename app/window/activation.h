#pragma once
#include "wovo/shell/window.h"

namespace wovo {

// Toggles the main window: hides it when visible, else shows and focuses it.
void activation_shortcut_handler(shell::Window& window);

}  // namespace wovo
