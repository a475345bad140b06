#pragma once
// The GTK main loop as the UI thread of the async runtime.
#include <glib.h>

#include <functional>

namespace wovo::shell::gtk {

// Runs `fn`; nothing it throws may unwind into GLib, so the failed step is dropped.
void run_guarded(const std::function<void()>& fn);

// Destroy notify for a heap-allocated std::function<void()>.
void free_function(gpointer data);

// Makes the calling thread the UI thread and hands the runtime its queue and timers.
void install_ui_loop();

}  // namespace wovo::shell::gtk
