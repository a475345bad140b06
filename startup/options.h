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

}  // namespace wovo
