#pragma once
// The command line. No option changes what the embedded documents say.
#include <string>
#include <string_view>
#include <vector>

#include "wovo/base/result.h"

namespace wovo {

struct LaunchOptions {
    enum class Action { Run, Help, Version };
    Action action = Action::Run;
    // Ask the running instance to hide or show its window; with none running, start.
    bool toggle = false;
    // Driven by a WebDriver server: an instance of its own with a throw-away profile.
    bool automation = false;
};

// `args` without the program name. The error is one line for standard error.
Result<LaunchOptions> parse_options(const std::vector<std::string_view>& args);

std::string options_help(std::string_view program);

// The command a user binds in the desktop's keyboard settings where the activation shortcut cannot
// be global: the executable as launched (made absolute when launched by a path) with --toggle.
std::string toggle_command(std::string_view argv0);

// The one line on standard error saying why the activation shortcut does not reach the
// application from everywhere, and what to bind instead.
std::string shortcut_hint(std::string_view shortcut, std::string_view reason,
                          std::string_view command);

}  // namespace wovo
