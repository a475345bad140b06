#pragma once
// Close-to-hide: a close request never destroys the main window; it goes out of sight and the
// page stays loaded.
#include <chrono>
#include <functional>

#include "wovo/shell/app.h"

namespace wovo {

// How long a window that leaves fullscreen is given before it is minimized: the platform's
// fullscreen animation must be over, or the minimize is lost.
inline constexpr std::chrono::milliseconds kLeaveFullscreenWait{900};

// Runs `task` after `delay` without blocking the calling thread.
using Scheduler = std::function<void(std::chrono::milliseconds delay, std::function<void()> task)>;

// The close task: leaves fullscreen (and waits through `after`), minimizes, hides. A failing step
// ends the task with an internal-error line on standard error; the application goes on.
void hide_on_close(shell::WindowHandle window, const Scheduler& after);

// The window-event handler: cancels every close request and starts a close task for it on the
// async runtime.
void window_event_handler(shell::WindowEvent& event);

}  // namespace wovo
