#pragma once
// The site configuration records and the serialized form of a window configuration
// written into every page.
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "wovo/base/json/record.h"
#include "wovo/base/result.h"

// GCC predefines `linux` as 1 in GNU modes (-std=gnu++20); the member below needs the name.
#ifdef linux
#undef linux
#endif

namespace wovo {

struct WindowConfig {
    std::string url;
    bool hide_title_bar = false;
    bool fullscreen = false;
    double width = 0;
    double height = 0;
    bool resizable = false;
    std::string url_type;
    bool always_on_top = false;
    bool dark_mode = false;
    bool disabled_web_shortcuts = false;
    std::string activation_shortcut;

    friend bool operator==(const WindowConfig&, const WindowConfig&) = default;
};

// One value per operating system; every member is read and validated, the build's is used.
template <class T>
struct PlatformSpecific {
    T macos{};
    T linux{};
    T windows{};

    // The member of the operating system this program is built for.
    const T& current() const {
#if defined(__APPLE__)
        return macos;
#elif defined(_WIN32)
        return windows;
#else
        return linux;
#endif
    }

    friend bool operator==(const PlatformSpecific&, const PlatformSpecific&) = default;
};

struct WovoConfig {
    std::vector<WindowConfig> windows;
    PlatformSpecific<std::string> user_agent;
    PlatformSpecific<bool> system_tray;

    friend bool operator==(const WovoConfig&, const WovoConfig&) = default;
};

namespace json {

template <>
struct Record<WindowConfig> {
    static constexpr std::string_view name = "WindowConfig";
    static constexpr auto fields = std::make_tuple(
        field("url", &WindowConfig::url), field("hide_title_bar", &WindowConfig::hide_title_bar),
        field("fullscreen", &WindowConfig::fullscreen), field("width", &WindowConfig::width),
        field("height", &WindowConfig::height), field("resizable", &WindowConfig::resizable),
        field("url_type", &WindowConfig::url_type),
        field("always_on_top", &WindowConfig::always_on_top),
        field("dark_mode", &WindowConfig::dark_mode),
        field("disabled_web_shortcuts", &WindowConfig::disabled_web_shortcuts),
        field("activation_shortcut", &WindowConfig::activation_shortcut));
};

template <class T>
struct Record<PlatformSpecific<T>> {
    static constexpr std::string_view name = "PlatformSpecific";
    static constexpr auto fields = std::make_tuple(field("macos", &PlatformSpecific<T>::macos),
                                                   field("linux", &PlatformSpecific<T>::linux),
                                                   field("windows", &PlatformSpecific<T>::windows));
};

template <>
struct Record<WovoConfig> {
    static constexpr std::string_view name = "WovoConfig";
    static constexpr auto fields = std::make_tuple(field("windows", &WovoConfig::windows),
                                                   field("user_agent", &WovoConfig::user_agent),
                                                   field("system_tray", &WovoConfig::system_tray));
};

}  // namespace json

// Reads the site configuration document (unknown keys such as `inject` are skipped).
Result<WovoConfig, json::Error> parse_wovo_config(std::string_view text);

// The compact JSON object written after "window.wovoConfig = ".
std::string serialize_window_config(const WindowConfig& config);

}  // namespace wovo
