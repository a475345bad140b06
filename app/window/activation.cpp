#include "window/activation.h"

#include "wovo/base/fatal.h"

namespace wovo {

void activation_shortcut_handler(shell::Window& window) {
    auto visible = window.is_visible();
    if (!visible) fatal("internal error", visible.error());
    Status done = *visible ? window.hide() : window.show();
    if (done && !*visible) done = window.set_focus();
    if (!done) fatal("internal error", done.error());
}

}  // namespace wovo

namespace wovo {

void relaunch_handler(shell::Window& window, shell::Relaunch request) {
    if (request == shell::Relaunch::Toggle) return activation_shortcut_handler(window);
    Status done = window.show();
    if (done) done = window.set_focus();
    if (!done) fatal("internal error", done.error());
}

}  // namespace wovo
