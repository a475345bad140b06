#pragma once
#include <string>

#include "config/wovo_config.h"
#include "wovo/base/result.h"
#include "wovo/shell/app.h"

namespace wovo {

inline constexpr std::string_view kMainWindowLabel = "wovo";

// The window settings for the first window configuration, with the page
// scripts (the configuration prelude first, then `scripts` in order). Fails
// with the fatal message when the configuration cannot make a window.
Result<shell::WindowOptions> main_window_options(const WovoConfig& config,
                                                 std::vector<std::string> scripts);

// Builds the hidden main window "wovo"; every failure is a fatal stop.
shell::WindowHandle build_window(shell::App& app, WovoConfig config);

}  // namespace wovo
