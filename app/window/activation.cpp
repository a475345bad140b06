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
