#pragma once
// The async runtime: a small worker pool for work that may block, and the
// UI thread's queue for everything that touches the toolkit.
#include <chrono>
#include <functional>
#include <future>
#include <memory>

namespace wovo::shell {

// Runs `task` on a worker thread. Nobody waits for it.
void spawn(std::function<void()> task);

// Queues `fn` for the UI thread; queued functions run in the order queued.
void on_ui(std::function<void()> fn);

// Runs `fn` on the UI thread after `delay` (a main-loop timer, nothing sleeps).
void after(std::chrono::milliseconds delay, std::function<void()> fn);

bool is_ui_thread();

// Runs `fn` on the UI thread and waits for its result; runs inline there.
template <class F>
auto ui_query(F fn) -> decltype(fn()) {
    if (is_ui_thread()) return fn();
    auto task = std::make_shared<std::packaged_task<decltype(fn())()>>(std::move(fn));
    auto result = task->get_future();
    on_ui([task] { (*task)(); });
    return result.get();
}

}  // namespace wovo::shell
