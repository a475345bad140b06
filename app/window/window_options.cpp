/*
 * Checks the configuration's first window entry and maps it onto the options of the hidden main
 * window, putting the serialized window settings ahead of the caller's scripts.
 */
#include "window/build_window.h"

namespace wovo {

Result<shell::WindowOptions> main_window_options(const WovoConfig& config,
                                                 std::vector<std::string> scripts) {
    // Only the first entry is read; any further window entries are ignored.
    if (config.windows.empty()) return fail("At least one window configuration is required");
    const WindowConfig& w = config.windows.front();
    if (w.url_type != "web" && w.url_type != "local")
        return fail("url type can only be web or local");

    shell::WindowOptions o;
    o.label = kMainWindowLabel;
    o.url = w.url;
    o.title = "";
    // The title starts empty and is then taken from the page.
    o.title_follows_page = true;
    o.visible = false;
    o.user_agent = config.user_agent.current();
    o.resizable = w.resizable;
    o.fullscreen = w.fullscreen;
    o.width = w.width;
    o.height = w.height;
    o.always_on_top = w.always_on_top;
    o.always_on_bottom = false;
    // dark_mode false leaves the theme to the system rather than forcing a light one.
    o.theme = w.dark_mode ? shell::WindowOptions::Theme::Dark : shell::WindowOptions::Theme::System;
    o.transparent_title_bar = w.hide_title_bar;
    o.full_size_content = true;
    o.page_scripts.reserve(scripts.size() + 1);
    o.page_scripts.push_back("window.wovoConfig = " + serialize_window_config(w));
    for (auto& s : scripts) o.page_scripts.push_back(std::move(s));
    return o;
}

}  // namespace wovo
