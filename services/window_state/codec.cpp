/*
 * Converts the saved window states to the file's bytes and back, and holds two rules that need no
 * window. `encode` writes each value's raw in-memory bytes through `put`; `decode` reads them back
 * through `Reader`, which walks a view of the remaining bytes and fails on the first short read,
 * boolean other than 0 or 1, or non-UTF-8 label. `invalid_flags` checks a flag value against the
 * six aspects, and `on_a_monitor` scales a saved logical size by each monitor's factor and tests
 * the four corners.
 */
#include "window_state/codec.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "wovo/base/utf8.h"

namespace wovo::window_state {
namespace {

// The file format is the raw memory layout, which matches the little-endian format only on
// little-endian hosts; elsewhere the build fails instead of writing a differently ordered file.
static_assert(std::endian::native == std::endian::little, "the file is little-endian");

template <class T>
void put(std::string& out, T value) {
    // Copies the object representation, so a double is written as its 8 in-memory bytes and an
    // int32 as 4.
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.append(bytes, sizeof(T));
}

class Reader {
public:
    explicit Reader(std::string_view bytes) : rest_(bytes) {}

    template <class T>
    bool get(T& value) {
        // A short read leaves both `rest_` and `value` untouched.
        if (rest_.size() < sizeof(T)) return false;
        std::memcpy(&value, rest_.data(), sizeof(T));
        rest_.remove_prefix(sizeof(T));
        return true;
    }
    bool get_bool(bool& value) {
        std::uint8_t byte = 0;
        // Only 0 and 1 are accepted, the only bytes `encode` writes for a flag.
        if (!get(byte) || byte > 1) return false;
        value = byte == 1;
        return true;
    }
    bool get_text(std::uint64_t length, std::string& text) {
        // The length is checked against the bytes left before anything is copied, so a forged huge
        // length fails instead of allocating.
        if (rest_.size() < length) return false;
        text.assign(rest_.substr(0, length));
        rest_.remove_prefix(length);
        // The label's bytes are consumed even when they are not UTF-8, but `decode` then gives up
        // on the whole file.
        return is_valid_utf8(text);
    }

private:
    std::string_view rest_;
};

}  // namespace

std::string encode(const SavedStates& states) {
    std::string out;
    // Fixed at 8 bytes whatever the width of size_t; each entry then takes 8 + label length + 36
    // bytes, e.g. 48 for the label "main".
    put<std::uint64_t>(out, states.size());
    for (const auto& [label, s] : states) {
        put<std::uint64_t>(out, label.size());
        out += label;
        put(out, s.width);
        put(out, s.height);
        put(out, s.x);
        put(out, s.y);
        put(out, s.previous_x);
        put(out, s.previous_y);
        // The four flags take one byte each, in the same order `decode` reads them.
        for (bool flag : {s.maximized, s.visible, s.decorated, s.fullscreen})
            put<std::uint8_t>(out, flag ? 1 : 0);
    }
    return out;
}

std::optional<SavedStates> decode(std::string_view bytes) {
    Reader in(bytes);
    std::uint64_t count = 0;
    if (!in.get(count)) return std::nullopt;
    SavedStates states;
    // Each entry takes bytes of its own, so a huge count runs out of data, not of memory.
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t length = 0;
        std::string label;
        WindowSnapshot s;
        if (!in.get(length) || !in.get_text(length, label) || !in.get(s.width) ||
            !in.get(s.height) || !in.get(s.x) || !in.get(s.y) || !in.get(s.previous_x) ||
            !in.get(s.previous_y) || !in.get_bool(s.maximized) || !in.get_bool(s.visible) ||
            !in.get_bool(s.decorated) || !in.get_bool(s.fullscreen))
            return std::nullopt;
        // Assignment rather than insert, so a label seen twice keeps the later entry.
        states[std::move(label)] = s;
    }
    return states;
}

std::optional<std::string> invalid_flags(std::uint32_t flags) {
    // 63 sets all six aspect bits, so any value up to it uses only those bits; 64 or above has
    // another bit and is rejected.
    if (flags <= kAllAspects) return std::nullopt;
    return "Invalid state flags bits: " + std::to_string(flags);
}

bool on_a_monitor(std::int32_t x, std::int32_t y, const WindowSnapshot& state,
                  const std::vector<MonitorArea>& monitors) {
    for (const auto& m : monitors) {
        // The logical size becomes physical per monitor: width 800 at scale 1.5 spans 1200 pixels,
        // so the right edge is x + 1200.
        double right = x + std::round(state.width * m.scale);
        double bottom = y + std::round(state.height * m.scale);
        auto inside = [&](double px, double py) {
            // The monitor's far edge is summed in double, so large coordinates cannot overflow
            // int32, and it is exclusive.
            return px >= m.x && px < double(m.x) + m.width && py >= m.y &&
                   py < double(m.y) + m.height;
        };
        // One visible corner is enough to keep the saved position.
        if (inside(x, y) || inside(right, y) || inside(x, bottom) || inside(right, bottom))
            return true;
    }
    // With no monitors reported, no position counts as visible.
    return false;
}

}  // namespace wovo::window_state
