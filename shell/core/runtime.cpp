/*
 * Runs background and delayed work, and forwards UI-thread work to hooks the backend installs.
 * spawn queues a task on a pool of detached workers. spawn_after keeps the task on one timer
 * thread until it is due, then hands it to that same pool. on_ui, after and is_ui_thread go
 * through g_hooks, so backend::install must run before they are used. mark_ui_ended sets a flag
 * that ui_ended reads from any thread.
 */
#include "wovo/shell/runtime.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "backend.h"

namespace wovo::shell {
namespace {

// Workers live as long as the process; the pool is never torn down because
// tasks may still be running when the event loop ends the process.
class Pool {
public:
    Pool() {
        // hardware_concurrency may return 0, and at least two workers are kept either way.
        unsigned n = std::max(2u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < n; ++i) std::thread([this] { work(); }).detach();
    }

    void push(std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(task));
        }
        // Notified after the lock is released, so the woken worker does not block on it at once.
        ready_.notify_one();
    }

private:
    void work() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex_);
                // The predicate absorbs spurious wakeups and wakeups taken by another worker.
                ready_.wait(lock, [this] { return !queue_.empty(); });
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            try {
                // Runs outside the lock, so other workers keep taking tasks meanwhile.
                task();
            } catch (...) {
                // A failing task ends alone; the application keeps running.
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
};

Pool& pool() {
    // Never deleted, so detached workers never touch a destroyed pool as the process exits.
    static auto* p = new Pool();
    return *p;
}

// One thread holds every pending timer and hands each task to the pool when it is due.
class Timers {
public:
    Timers() {
        std::thread([this] { run(); }).detach();
    }

    void add(std::chrono::milliseconds delay, std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            // A multimap keeps tasks due at the same instant and orders them by due time.
            due_.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
        }
        changed_.notify_one();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (due_.empty()) {
                changed_.wait(lock);
                continue;
            }
            auto first = due_.begin();
            // Woken early by add or spuriously, the loop starts over, since a sooner task may now
            // be first.
            if (changed_.wait_until(lock, first->first) == std::cv_status::no_timeout) continue;
            // Fetched again after the wait, since add may have put an earlier entry in front.
            first = due_.begin();
            // Guards against a timeout reported before the due time.
            if (first->first > std::chrono::steady_clock::now()) continue;
            auto task = std::move(first->second);
            due_.erase(first);
            pool().push(std::move(task));
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> due_;
};

backend::UiHooks g_hooks;
// Atomic because workers read it while the UI thread sets it.
std::atomic<bool> g_ui_ended{false};

}  // namespace

void spawn(std::function<void()> task) { pool().push(std::move(task)); }

void spawn_after(std::chrono::milliseconds delay, std::function<void()> task) {
    static auto* timers = new Timers();
    timers->add(delay, std::move(task));
}

void backend::install(UiHooks hooks) { g_hooks = hooks; }

void on_ui(std::function<void()> fn) { g_hooks.post(std::move(fn)); }

void after(std::chrono::milliseconds delay, std::function<void()> fn) {
    g_hooks.post_after(static_cast<unsigned>(delay.count()), std::move(fn));
}

void backend::mark_ui_ended() { g_ui_ended = true; }

bool ui_ended() { return g_ui_ended; }

// False until hooks that can answer are installed.
bool is_ui_thread() { return g_hooks.on_ui_thread && g_hooks.on_ui_thread(); }

}  // namespace wovo::shell
