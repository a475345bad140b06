#pragma once
// What the portable shell core expects of a platform backend. Application
// code never includes this. The backend library also defines
// AppBuilder::run and embedded_file.
#include <functional>

namespace wovo::shell::backend {

// The UI thread's queue (FIFO), timers and identity, installed by the
// backend before anything runs on its loop.
struct UiHooks {
    void (*post)(std::function<void()> fn) = nullptr;
    void (*post_after)(unsigned milliseconds, std::function<void()> fn) = nullptr;
    bool (*on_ui_thread)() = nullptr;
};
void install(UiHooks hooks);
// Called once the UI loop has ended; waiting queries then fail.
void mark_ui_ended();

}  // namespace wovo::shell::backend
