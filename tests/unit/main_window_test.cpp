/*
 * Tests how the main window's options are built from the configuration and how the activation
 * shortcut toggles a window. Two helpers build one window entry and a full configuration. Each
 * options test passes them to main_window_options with a list of page scripts, then checks either
 * the error text or the label, URL, visibility, user agent, theme and injected scripts that come
 * back. A recording fake window stands in for the shell window, so the calls made by the shortcut
 * handler can be compared in order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_app.h"
#include "window/activation.h"
#include "window/build_window.h"

namespace wovo {
namespace {

// Builds a window entry with fixed size, hidden title bar, resizing on and the Alt+K shortcut;
// only the URL and url_type vary. The options test compares the JSON form of exactly these values.
WindowConfig window(std::string url, std::string url_type) {
    WindowConfig w;
    w.url = std::move(url);
    w.hide_title_bar = true;
    w.width = 1280;
    w.height = 800;
    w.resizable = true;
    w.url_type = std::move(url_type);
    w.activation_shortcut = "Alt+K";
    return w;
}

WovoConfig config(std::vector<WindowConfig> windows) {
    WovoConfig c;
    c.windows = std::move(windows);
    // Three distinct strings, so the options test can show which entry was picked: it expects the
    // second, "linux agent".
    c.user_agent = {"mac agent", "linux agent", "windows agent"};
    c.system_tray = {false, true, true};
    return c;
}

TEST(MainWindowOptions, UrlTypeIsCheckedAsAWholeCaseSensitiveWord) {
    struct Case {
        const char* type;
        bool ok;
    };
    // Only the exact lower-case words pass. A capitalised word, an empty string, another word and
    // a trailing blank all fail with the same message, so the check neither trims nor folds case.
    for (auto [type, ok] :
         {Case{"web", true}, Case{"local", true}, Case{"Web", false}, Case{"LOCAL", false},
          Case{"", false}, Case{"remote", false}, Case{"web ", false}}) {
        auto options = main_window_options(config({window("https://a.example/", type)}), {});
        // Streaming the type into the failure message names the case that broke.
        EXPECT_EQ(options.ok(), ok) << type;
        if (!ok) {
            EXPECT_EQ(options.error(), "url type can only be web or local");
        }
    }
}

TEST(MainWindowOptions, NeedsAWindow) {
    auto options = main_window_options(config({}), {});
    ASSERT_FALSE(options);
    EXPECT_EQ(options.error(), "At least one window configuration is required");
}

TEST(MainWindowOptions, FollowsTheFirstWindowOnly) {
    // The second window differs in fullscreen, dark mode and shortcut, so any of its values
    // leaking into the options would show in the checks below.
    auto second = window("https://second.example/", "web");
    second.fullscreen = true;
    second.dark_mode = true;
    second.activation_shortcut = "Ctrl+Q";
    auto options = main_window_options(config({window("https://first.example/", "web"), second}),
                                       {"toast();", "event();"});
    ASSERT_TRUE(options);
    EXPECT_EQ(options->label, "wovo");
    EXPECT_EQ(options->url, "https://first.example/");
    EXPECT_EQ(options->title, "");
    EXPECT_FALSE(options->visible);
    EXPECT_EQ(options->user_agent, "linux agent");
    EXPECT_FALSE(options->fullscreen);
    EXPECT_EQ(options->theme, shell::WindowOptions::Theme::System);
    EXPECT_FALSE(options->always_on_bottom);
    // Three scripts: the first window's configuration as JSON assigned to window.wovoConfig, then
    // the caller's scripts in their given order.
    ASSERT_EQ(options->page_scripts.size(), 3u);
    // Width and height come out as 1280.0 and 800.0, so they are written as floating-point
    // numbers; none of the second window's values appear.
    EXPECT_EQ(options->page_scripts[0],
              "window.wovoConfig = "
              "{\"url\":\"https://first.example/\",\"hide_title_bar\":true,\"fullscreen\":false,"
              "\"width\":1280.0,\"height\":800.0,\"resizable\":true,\"url_type\":\"web\","
              "\"always_on_top\":false,\"dark_mode\":false,\"disabled_web_shortcuts\":false,"
              "\"activation_shortcut\":\"Alt+K\"}");
    EXPECT_EQ(options->page_scripts[1], "toast();");
    EXPECT_EQ(options->page_scripts[2], "event();");
}

// Records what the activation shortcut does to the window.
class FakeWindow : public shell::Window {
public:
    // The starting visibility decides which way the first toggle goes.
    explicit FakeWindow(bool visible) : visible_(visible) {}
    const std::string& label() const override { return label_; }
    // Each state-changing call logs its name. show and hide also update the flag that is_visible
    // reports, so a second toggle sees the effect of the first.
    Status show() override { return log("show"), visible_ = true, Status{}; }
    Status hide() override { return log("hide"), visible_ = false, Status{}; }
    Status minimize() override { return log("minimize"), Status{}; }
    Status set_focus() override { return log("focus"), Status{}; }
    Status set_fullscreen(bool) override { return log("fullscreen"), Status{}; }
    Result<bool> is_visible() override { return visible_; }
    Result<bool> is_fullscreen() override { return false; }
    Status start_dragging() override { return Status{}; }
    Status eval(std::string) override { return Status{}; }
    Result<shell::Placement> placement() override { return shell::Placement{}; }
    Result<std::vector<shell::Monitor>> monitors() override {
        return std::vector<shell::Monitor>{};
    }
    Status set_decorated(bool) override { return Status{}; }
    Status set_size(double, double) override { return Status{}; }
    Status set_position(int, int) override { return Status{}; }
    Status maximize() override { return Status{}; }
    std::vector<std::string> calls;

private:
    void log(const char* what) { calls.push_back(what); }
    std::string label_ = "wovo";
    bool visible_;
};

TEST(ActivationShortcut, TogglesOnTheWindowsOwnVisibility) {
    FakeWindow shown(true);
    activation_shortcut_handler(shown);
    // A visible window is only hidden, with no minimize and no focus call.
    EXPECT_EQ(shown.calls, (std::vector<std::string>{"hide"}));

    FakeWindow hidden(false);
    activation_shortcut_handler(hidden);
    activation_shortcut_handler(hidden);
    // A hidden window is shown and focused, and the next press hides it again. The handler follows
    // the window's is_visible answer, not a flag of its own.
    EXPECT_EQ(hidden.calls, (std::vector<std::string>{"show", "focus", "hide"}));
}

}  // namespace
}  // namespace wovo
