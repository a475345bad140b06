#pragma once
// The async runtime: a small worker pool for work that may block, and the
// UI thread's queue for everything that touches the toolkit.
#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include "wovo/base/result.h"

namespace wovo::shell {

// Runs `task` on a worker thread. Nobody waits for it.
void spawn(std::function<void()> task);

// Runs `task` on a worker thread once `delay` has passed. The wait is a timer of the runtime:
// no worker and not the UI thread sleeps meanwhile.
void spawn_after(std::chrono::milliseconds delay, std::function<void()> task);

// Queues `fn` for the UI thread; queued functions run in the order queued.
void on_ui(std::function<void()> fn);

// Runs `fn` on the UI thread after `delay` (a main-loop timer, nothing sleeps).
void after(std::chrono::milliseconds delay, std::function<void()> fn);

bool is_ui_thread();

// True once the UI thread's loop has ended: queued functions no longer run.
bool ui_ended();

// Runs `fn` (which returns a Result) on the UI thread and waits for its result; runs inline
// there. Once the loop has ended it fails instead of waiting for an answer that cannot come.
template <class F>
auto ui_query(F fn) -> decltype(fn()) {
    if (is_ui_thread()) return fn();
    auto task = std::make_shared<std::packaged_task<decltype(fn())()>>(std::move(fn));
    auto result = task->get_future();
    on_ui([task] { (*task)(); });
    while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        if (ui_ended()) return fail("the event loop has ended");
    }
    return result.get();
}

}  // namespace wovo::shell
