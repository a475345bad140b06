/*
 * Builds the three-item tray menu and maps menu events onto the window labelled wovo, saving
 * before quitting.
 */
#include "tray/tray.h"

#include "wovo/base/fatal.h"

namespace wovo {

shell::TrayDescription get_system_tray() {
    return {{{"show_app", "Show"}, {"hide_app", "Hide"}, {"quit", "Quit"}}};
}

void system_tray_handle(shell::App& app, const shell::TrayEvent& event,
                        const std::function<void()>& save) {
    if (event.kind != shell::TrayEvent::Kind::MenuItem) return;
    if (event.id == "quit") {
        // save runs before app.exit; if exit returns, the id check below ends the call, because
        // "quit" is neither show_app nor hide_app.
        save();
        app.exit(0);
    }
    if (event.id != "show_app" && event.id != "hide_app") return;
    auto window = app.window("wovo");
    // A missing window, or a show or minimize that fails, ends the process through fatal.
    if (!window) fatal("internal error", "no window labelled wovo");
    Status done = event.id == "show_app" ? window->show() : window->minimize();
    if (!done) fatal("internal error", done.error());
}

}  // namespace wovo
