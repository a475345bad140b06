#pragma once
// The window-state file and the rules that need no window: its byte format, the flag set, and
// whether a saved rectangle can still be seen.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wovo::window_state {

// WindowAspectFlags: which aspects a save or a restore deals with.
enum Aspect : std::uint32_t {
    kSize = 1,
    kPosition = 2,
    kMaximized = 4,
    kVisible = 8,
    kDecorations = 16,
    kFullscreen = 32,
};
inline constexpr std::uint32_t kAllAspects = 63;

// One window's saved state: sizes in logical units, positions in physical pixels.
struct WindowSnapshot {
    double width = 0;
    double height = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t previous_x = 0;
    std::int32_t previous_y = 0;
    bool maximized = false;
    bool visible = true;
    bool decorated = true;
    bool fullscreen = false;
    bool operator==(const WindowSnapshot&) const = default;
};

using SavedStates = std::map<std::string, WindowSnapshot>;

// The file's bytes: entry count, then per entry the label's length and bytes and the ten fields,
// little-endian, no header.
std::string encode(const SavedStates& states);

// None when the bytes are not a valid file (a boolean other than 0 or 1, a label that is not
// UTF-8, data that ends early). Bytes after the last entry are ignored; a later duplicate label
// wins.
std::optional<SavedStates> decode(std::string_view bytes);

// The rejection text for a flag value outside the six aspects, if it is one.
std::optional<std::string> invalid_flags(std::uint32_t flags);

// A monitor's area in physical pixels, and its scale factor.
struct MonitorArea {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    double scale = 1;
};

// Whether a corner of the window saved at (x, y) with the logical size of `state`, converted to
// physical pixels by the monitor's scale, lies on one of `monitors`.
bool on_a_monitor(std::int32_t x, std::int32_t y, const WindowSnapshot& state,
                  const std::vector<MonitorArea>& monitors);

}  // namespace wovo::window_state
