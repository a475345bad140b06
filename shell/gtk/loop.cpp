/*
 * Makes the GTK main loop the runtime's UI thread: install_ui_loop records the calling thread and
 * hands the backend a queue, a timer and a thread check. Each posted function moves to the heap,
 * runs once through run_guarded, and is freed by free_function when GLib drops the source.
 */
#include "loop.h"

#include <thread>

#include "backend.h"
#include "wovo/shell/runtime.h"

namespace wovo::shell::gtk {
namespace {

std::thread::id g_ui_thread;

gboolean run_queued(gpointer data) {
    run_guarded(*static_cast<std::function<void()>*>(data));
    // Removing the source makes each post run once and frees its function.
    return G_SOURCE_REMOVE;
}

void post(std::function<void()> fn) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_queued, new std::function<void()>(std::move(fn)),
                    free_function);
}

void post_after(unsigned milliseconds, std::function<void()> fn) {
    g_timeout_add_full(G_PRIORITY_DEFAULT, milliseconds, run_queued,
                       new std::function<void()>(std::move(fn)), free_function);
}

// Before install_ui_loop runs, the id is default-constructed and matches no thread.
bool on_ui_thread() { return std::this_thread::get_id() == g_ui_thread; }

}  // namespace

void run_guarded(const std::function<void()>& fn) {
    try {
        fn();
    } catch (...) {
        // Nothing may unwind into GLib; the failed step is dropped.
    }
}

void free_function(gpointer data) { delete static_cast<std::function<void()>*>(data); }

void install_ui_loop() {
    g_ui_thread = std::this_thread::get_id();
    backend::install({post, post_after, on_ui_thread});
}

}  // namespace wovo::shell::gtk
