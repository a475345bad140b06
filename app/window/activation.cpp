/*
 * Handles the activation shortcut and later launches for one window: a visible window is hidden,
 * and a hidden one is shown and then focused. Any failing window call stops the program through
 * fatal.
 */
#include "window/activation.h"

#include "wovo/base/fatal.h"

namespace wovo {
namespace {

void show_and_focus(shell::Window& window) {
    Status done = window.show();
    // Focus is asked for only after show succeeded, so the first failure is the one reported.
    if (done) done = window.set_focus();
    if (!done) fatal("internal error", done.error());
}

}  // namespace

void activation_shortcut_handler(shell::Window& window) {
    auto visible = window.is_visible();
    if (!visible) fatal("internal error", visible.error());
    if (!*visible) return show_and_focus(window);
    if (auto hidden = window.hide(); !hidden) fatal("internal error", hidden.error());
}

void relaunch_handler(shell::Window& window, shell::Relaunch request) {
    if (request == shell::Relaunch::Toggle) return activation_shortcut_handler(window);
    show_and_focus(window);
}

}  // namespace wovo
