/*
 * Toggles a window for the activation shortcut: a visible window is hidden, and a hidden one is
 * shown and then focused; any failure stops the program.
 */
#include "fatal.h"
#include "main/run_app.h"

namespace wovo {

void activation_shortcut_handler(shell::Window& window) {
    auto visible = window.is_visible();
    if (!visible) fatal("internal error", visible.error());
    Status done = *visible ? window.hide() : window.show();
    // Focus is asked for only after a successful show.
    if (done && !*visible) done = window.set_focus();
    if (!done) fatal("internal error", done.error());
}

}  // namespace wovo
