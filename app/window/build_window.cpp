/*
 * Gathers the embedded page scripts, makes the main window's options from the configuration and
 * builds the window; either failure stops the program.
 */
#include "window/build_window.h"

#include "wovo/base/fatal.h"

namespace wovo {

shell::WindowHandle build_window(shell::App& app, WovoConfig config) {
    std::vector<std::string> scripts;
    for (const char* name : {"scripts/toast.js", "scripts/event.js", "scripts/style.js"})
        scripts.push_back(shell::embedded_file(name).value_or(""));
    auto options = main_window_options(config, std::move(scripts));
    if (!options) fatal(options.error());
    auto window = app.build_window(std::move(*options));
    if (!window) fatal("Failed to build window", window.error());
    return *window;
}

}  // namespace wovo
