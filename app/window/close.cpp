/*
 * Turns each close request into a background task that leaves fullscreen if needed, waits through
 * the scheduler, then minimizes and hides. A failing step is printed and ends the task without
 * stopping the program.
 */
#include "window/close.h"

#include <cstdio>
#include <string>

#include "wovo/shell/runtime.h"

namespace wovo {
namespace {

bool done(const Status& status) {
    if (status) return true;
    std::fprintf(stderr, "internal error: %s\n", status.error().c_str());
    std::fflush(stderr);
    return false;
}

void minimize_and_hide(const shell::WindowHandle& window) {
    // Hide runs only when minimize succeeded.
    if (done(window->minimize())) done(window->hide());
}

}  // namespace

void hide_on_close(shell::WindowHandle window, const Scheduler& after) {
    // A window that cannot say counts as not in fullscreen.
    auto fullscreen = window->is_fullscreen();
    if (!fullscreen || !*fullscreen) return minimize_and_hide(window);
    if (!done(window->set_fullscreen(false))) return;
    // The task holds its own copy of the handle, since it runs after hide_on_close has returned.
    after(kLeaveFullscreenWait, [window] { minimize_and_hide(window); });
}

void window_event_handler(shell::WindowEvent& event) {
    if (event.kind != shell::WindowEvent::Kind::CloseRequested) return;
    shell::spawn([window = event.window] { hide_on_close(window, shell::spawn_after); });
    event.prevent_close = true;
}

}  // namespace wovo
