#pragma once
// The window-state service: every window reopens where the user left it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "window_state/codec.h"
#include "wovo/shell/app.h"

namespace wovo::window_state {

inline constexpr std::string_view kServiceName = "window-state";

// The saved states of all windows, shared by the UI thread and the page commands' workers under
// one lock. The lock is never held while a window is asked anything, so neither side waits on
// the other for longer than a copy.
class Store {
public:
    // `file`: where the states live; none when there is no configuration folder.
    explicit Store(std::optional<std::filesystem::path> file) : file_(std::move(file)) {}

    // Reads the file once; a missing or invalid file leaves no saved state, silently.
    void load();
    // Applies the saved state to a window that has just been built, or records the window as it
    // is when none is saved.
    void restore_new(shell::Window& window, std::uint32_t flags);
    // Applies the saved state of the window's label; errors end the restore early.
    Status restore(shell::Window& window, std::uint32_t flags);
    void moved(const std::string& label, int x, int y);
    // Brings the window's saved state up to date from the window itself.
    Status update(shell::Window& window, std::uint32_t flags);
    // Brings every tracked window's state up to date and writes the file.
    Status save(shell::App& app, std::uint32_t flags);

    std::optional<WindowSnapshot> saved(const std::string& label);

private:
    Status write(const std::string& bytes);

    std::optional<std::filesystem::path> file_;
    std::mutex mutex_;
    SavedStates states_;
    std::set<std::string> tracked_;  // labels of the windows built in this run
};

// The file of the application `identifier`: $XDG_CONFIG_HOME/<identifier>/.window-state, else
// under ~/.config.
std::optional<std::filesystem::path> state_file(const std::string& identifier);

// The service, registered with `flags` for the automatic restore and the exit save. `store`
// gives others (the tray's Quit) a way to save.
std::unique_ptr<shell::Service> make_service(std::shared_ptr<Store> store, std::uint32_t flags);

}  // namespace wovo::window_state
