/*
 * Implements the window-state service and its Store. The Store keeps one snapshot per window
 * label, plus the labels of windows built in this run, under one mutex. `load` fills it from the
 * file at init, `restore_new` applies or records a state as each window is built, `moved` and
 * `update` keep it current, and `save` refreshes every tracked window, encodes the whole map and
 * writes it through a temporary file and a rename. `apply` turns a snapshot and a flag set into
 * window calls in a fixed order, and the service routes lifecycle hooks and the two page commands
 * to the Store.
 */
#include "window_state/service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "wovo/base/os_error.h"
#include "wovo/base/xdg.h"
#include "wovo/shell/args.h"
#include "wovo/shell/runtime.h"

namespace wovo::window_state {
namespace {

// Steps run in a fixed order and the first failing one ends the call; steps already done are not
// undone.
Status apply(shell::Window& window, const WindowSnapshot& s, std::uint32_t flags) {
    if (flags & kDecorations) {
        if (auto done = window.set_decorated(s.decorated); !done) return done;
    }
    if (flags & kSize) {
        if (auto done = window.set_size(s.width, s.height); !done) return done;
    }
    if (flags & kPosition) {
        // A maximized window goes back where it was before it was maximized.
        bool maximize = (flags & kMaximized) && s.maximized;
        // Example: a window saved maximized at (0, 0) after being at (200, 150) is placed at (200,
        // 150) and then maximized, so unmaximizing returns it there.
        int x = maximize ? s.previous_x : s.x;
        int y = maximize ? s.previous_y : s.y;
        auto monitors = window.monitors();
        if (!monitors) return Err{monitors.error()};
        std::vector<MonitorArea> areas;
        // Only the monitor geometry and scale are copied, the shape `on_a_monitor` needs.
        for (const auto& m : *monitors) areas.push_back({m.x, m.y, m.width, m.height, m.scale});
        // Off every present monitor, the window system places the window.
        if (on_a_monitor(x, y, s, areas)) {
            if (auto done = window.set_position(x, y); !done) return done;
        }
    }
    // Maximizing is only ever turned on here; a saved unmaximized state does not unmaximize the
    // window.
    if ((flags & kMaximized) && s.maximized) {
        if (auto done = window.maximize(); !done) return done;
    }
    if (flags & kFullscreen) {
        // Unlike maximizing, fullscreen is set both ways whenever its flag is given.
        if (auto done = window.set_fullscreen(s.fullscreen); !done) return done;
    }
    // A saved hidden state never hides the window; it just skips showing it.
    if ((flags & kVisible) && s.visible) {
        if (auto done = window.show(); !done) return done;
        if (auto done = window.set_focus(); !done) return done;
    }
    return {};
}

class WindowStateService final : public shell::Service {
public:
    WindowStateService(std::shared_ptr<Store> store, std::uint32_t flags)
        : store_(std::move(store)), flags_(flags) {}

    std::string_view name() const override { return kServiceName; }

    // Loads before any window is built, so `window_created` already sees the saved states.
    void init(shell::App&) override { store_->load(); }

    void window_created(shell::App&, const shell::WindowHandle& window) override {
        store_->restore_new(*window, flags_);
    }

    void window_event(shell::App&, const shell::WindowEvent& event) override {
        using Kind = shell::WindowEvent::Kind;
        // Moves of labels with no state yet are dropped inside `moved`.
        if (event.kind == Kind::Moved) store_->moved(event.window->label(), event.x, event.y);
        // A close only hides the window here: the state is taken now and written at exit.
        if (event.kind == Kind::CloseRequested) (void)store_->update(*event.window, flags_);
    }

    // Uses the flags registered with the service; an error is discarded because nobody is left to
    // receive it.
    void exiting(shell::App& app) override { (void)store_->save(app, flags_); }

    void command(shell::App& app, shell::Invoke call) override {
        // Saving writes a file and restoring waits on the UI thread: both on a worker.
        if (call.command == "save_window_state") {
            // The worker holds its own reference to the store; `app` is captured as a raw pointer.
            return shell::spawn([store = store_, app = &app, call = std::move(call)] {
                auto flags = decode_arg<std::uint32_t>(call.command, call.args, "flags");
                if (!flags) return call.reply.reject(flags.error());
                // Flag bits outside the six aspects are rejected before any window is read or the
                // file written.
                if (auto invalid = invalid_flags(*flags)) return call.reply.reject(*invalid);
                auto saved = store->save(*app, *flags);
                if (!saved) return call.reply.reject(saved.error());
                call.reply.resolve();
            });
        }
        if (call.command == "restore_state") {
            return shell::spawn([store = store_, app = &app, call = std::move(call)] {
                auto label = decode_arg<std::string>(call.command, call.args, "label");
                if (!label) return call.reply.reject(label.error());
                auto flags = decode_arg<std::uint32_t>(call.command, call.args, "flags");
                if (!flags) return call.reply.reject(flags.error());
                if (auto invalid = invalid_flags(*flags)) return call.reply.reject(*invalid);
                auto window = app->window(*label);
                if (!window) return call.reply.reject("Couldn't find window with label: " + *label);
                auto restored = store->restore(*window, *flags);
                if (!restored) return call.reply.reject(restored.error());
                // The window operations are queued in order: once this answer comes, they ran.
                auto applied = shell::ui_query([]() -> Result<bool> { return true; });
                if (!applied) return call.reply.reject(applied.error());
                call.reply.resolve();
            });
        }
        // Reached only by commands neither branch above took, since both return.
        call.reply.reject("command " + call.command + " not found");
    }

private:
    std::shared_ptr<Store> store_;
    std::uint32_t flags_;
};

}  // namespace

// A missing path, an unopenable file, a read error or undecodable bytes all leave the current
// states as they are; the lock is taken only to swap in the decoded map.
void Store::load() {
    if (!file_) return;
    std::ifstream in(*file_, std::ios::binary);
    if (!in) return;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return;
    auto states = decode(bytes);
    if (!states) return;
    std::lock_guard lock(mutex_);
    states_ = std::move(*states);
}

// Returns a copy so the caller can use it after the lock is released.
std::optional<WindowSnapshot> Store::saved(const std::string& label) {
    std::lock_guard lock(mutex_);
    auto it = states_.find(label);
    if (it == states_.end()) return std::nullopt;
    return it->second;
}

void Store::restore_new(shell::Window& window, std::uint32_t flags) {
    {
        std::lock_guard lock(mutex_);
        // Tracked before anything else, so `save` refreshes this window even when restoring fails.
        tracked_.insert(window.label());
    }
    auto state = saved(window.label());
    // An all-default snapshot counts as nothing saved, and the window's current placement is
    // recorded instead.
    if (state && !(*state == WindowSnapshot{})) {
        (void)apply(window, *state, flags);  // what was applied before an error stays
        return;
    }
    // Nothing saved: the window as it is becomes its state; it is shown as it will be.
    if (auto now = window.placement()) {
        // The previous position starts equal to the current one; visible is recorded as true
        // because the window is shown just below.
        WindowSnapshot s{now->width, now->height,    now->x, now->y,         now->x,
                         now->y,     now->maximized, true,   now->decorated, now->fullscreen};
        std::lock_guard lock(mutex_);
        states_[window.label()] = s;
    }
    // Focus is asked for only when showing succeeded.
    if (window.show()) (void)window.set_focus();
}

Status Store::restore(shell::Window& window, std::uint32_t flags) {
    auto state = saved(window.label());
    // Nothing saved is a success that changes nothing.
    if (!state || *state == WindowSnapshot{}) return {};
    return apply(window, *state, flags);
}

void Store::moved(const std::string& label, int x, int y) {
    std::lock_guard lock(mutex_);
    auto it = states_.find(label);
    if (it == states_.end()) return;
    auto& s = it->second;
    // Repeated reports of the same position do not shift it into the previous one. Example: at
    // (100, 100), a move to (0, 0) makes previous (100, 100); a second (0, 0) event keeps it.
    if (s.x == x && s.y == y) return;
    s.previous_x = s.x;
    s.previous_y = s.y;
    s.x = x;
    s.y = y;
}

Status Store::update(shell::Window& window, std::uint32_t flags) {
    // The window is queried before the lock is taken, so the lock is never held while the window
    // is asked.
    auto now = window.placement();
    if (!now) return Err{now.error()};
    std::lock_guard lock(mutex_);
    // Creates a default entry for a label with no state yet.
    auto& s = states_[window.label()];
    if (flags & kMaximized) s.maximized = now->maximized;
    if (flags & kFullscreen) s.fullscreen = now->fullscreen;
    if (flags & kDecorations) s.decorated = now->decorated;
    if (flags & kVisible) s.visible = now->visible;
    // A maximized or fullscreen window keeps the geometry it had before; a hidden one has no
    // place on the screen and keeps the one it had when it went.
    bool own_geometry = !now->maximized && !now->fullscreen && now->visible;
    if (own_geometry && (flags & kSize)) {
        s.width = now->width;
        s.height = now->height;
    }
    // Where the window system keeps positions to itself, the last known one stays.
    if (own_geometry && (flags & kPosition) && now->positioned) {
        s.x = now->x;
        s.y = now->y;
    }
    return {};
}

Status Store::save(shell::App& app, std::uint32_t flags) {
    std::set<std::string> labels;
    {
        std::lock_guard lock(mutex_);
        // The labels are copied so windows can be queried without holding the lock.
        labels = tracked_;
    }
    for (const auto& label : labels) {
        auto window = app.window(label);
        // Windows that no longer exist are skipped and keep their last recorded state.
        if (!window) continue;
        // The first failed refresh aborts the save before anything is written.
        if (auto updated = update(*window, flags); !updated) return updated;
    }
    std::string bytes;
    {
        std::lock_guard lock(mutex_);
        bytes = encode(states_);
    }
    // Without a file path the states are refreshed in memory only and the save succeeds.
    if (!file_) return {};
    return write(bytes);
}

Status Store::write(const std::string& bytes) {
    // The old file stays whole until the new one is complete: a crash during a save leaves one
    // or the other, never a cut file.
    std::error_code error;
    std::filesystem::create_directories(file_->parent_path(), error);
    if (error) return fail(error.message());
    // The temporary file sits in the same directory so the rename below stays within one
    // filesystem.
    std::string temp = (file_->parent_path() / ".window-state.XXXXXX").string();
    // mkostemp replaces the XXXXXX in the buffer in place, which is why the writable `data()` is
    // passed.
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return fail(os_error_text(errno));
    // Closes and removes the temporary file, so a failed save leaves only the old file.
    auto failed = [&](int number) {
        close(fd);
        unlink(temp.c_str());
        return fail(os_error_text(number));
    };
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // Interrupted writes are retried, and partial writes continue from `done`.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed(errno);
        done += static_cast<std::size_t>(n);
    }
    // mkostemp makes the file private; the state file is an ordinary one.
    if (fchmod(fd, 0644) != 0 || fsync(fd) != 0) return failed(errno);
    // Handled apart from `failed` because the descriptor is already closed and must not be closed
    // again.
    if (close(fd) != 0) {
        int number = errno;
        unlink(temp.c_str());
        return fail(os_error_text(number));
    }
    // rename replaces an existing state file in one step.
    if (std::rename(temp.c_str(), file_->c_str()) != 0) {
        int number = errno;
        unlink(temp.c_str());
        return fail(os_error_text(number));
    }
    return {};
}

// With no configuration folder there is no state file, and saving stays in memory only.
std::optional<std::filesystem::path> state_file(const std::string& identifier) {
    auto dir = config_dir();
    if (!dir) return std::nullopt;
    return *dir / identifier / ".window-state";
}

std::unique_ptr<shell::Service> make_service(std::shared_ptr<Store> store, std::uint32_t flags) {
    return std::make_unique<WindowStateService>(std::move(store), flags);
}

}  // namespace wovo::window_state
