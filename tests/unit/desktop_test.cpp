/*
 * Table-driven tests for the shell's display handling: how a Wayland session is recognised from a
 * display name or a session type, which route a global activation shortcut takes for each mix of
 * display kind, Wayland session and portal, and the exact wording of the message when no display
 * can be reached. A second group checks the command line offered for binding a toggle key and the
 * one-line hint that explains it. Each table runs in a loop under SCOPED_TRACE, so a failing row
 * names itself.
 */
#include "desktop.h"

#include <gtest/gtest.h>

#include <string>

#include "options.h"

namespace wovo::shell {
namespace {

TEST(Desktop, AWaylandSessionIsKnownByItsDisplayOrItsSessionType) {
    // Either value alone is enough; an empty display name counts as unset, as the third check
    // shows.
    EXPECT_TRUE(wayland_session("wayland-0", nullptr));
    EXPECT_TRUE(wayland_session(nullptr, "wayland"));
    EXPECT_FALSE(wayland_session("", "x11"));
    EXPECT_FALSE(wayland_session(nullptr, nullptr));
}

TEST(Desktop, TheShortcutGoesWhereTheDesktopCanDeliverIt) {
    using enum DisplayKind;
    using enum ShortcutRoute;
    struct Case {
        const char* desktop;
        DisplayKind display;
        bool wayland;
        bool portal;
        ShortcutRoute route;
        bool global;
    };
    // Each row is display kind, Wayland session, portal present, then the expected route and
    // whether it is global. An X11 display inside a Wayland session prefers the portal and,
    // without one, still grabs keys but not globally; a Wayland display uses the portal even when
    // the session flag is false and gets no route without one; Other never gets a route.
    const Case cases[] = {
        {"X11", X11, false, false, KeyGrab, true},
        {"X11, a portal on the bus too", X11, false, true, KeyGrab, true},
        {"XWayland with a portal", X11, true, true, Portal, true},
        {"XWayland without a portal", X11, true, false, KeyGrab, false},
        {"Wayland with a portal", Wayland, true, true, Portal, true},
        {"Wayland without a portal", Wayland, true, false, None, false},
        {"Wayland, the session not saying so", Wayland, false, true, Portal, true},
        {"another window system", Other, true, true, None, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.desktop);
        auto plan = plan_shortcut(c.display, c.wayland, c.portal);
        EXPECT_EQ(plan.route, c.route);
        EXPECT_EQ(plan.global, c.global);
    }
}

TEST(Desktop, TheNoDisplayMessageNamesWhatIsMissing) {
    struct Case {
        const char* backend;
        const char* wayland;
        const char* x11;
        std::string message;
    };
    // Each row is GDK_BACKEND, WAYLAND_DISPLAY, DISPLAY and the message. A relative Wayland name
    // is joined to the runtime folder ("wayland-9" becomes "/run/user/7/wayland-9") while "/tmp/w"
    // is kept; empty strings act like null. A backend list limits which displays are named, is
    // mentioned when it explains a missing display, and an unknown backend such as "broadway"
    // gives a bare "no display".
    const Case cases[] = {
        {nullptr, nullptr, nullptr, "no display (neither WAYLAND_DISPLAY nor DISPLAY is set)"},
        {"", "", "", "no display (neither WAYLAND_DISPLAY nor DISPLAY is set)"},
        {nullptr, "wayland-9", nullptr,
         "cannot reach the Wayland display /run/user/7/wayland-9 (DISPLAY is not set)"},
        {nullptr, "/tmp/w", ":3", "cannot reach the Wayland display /tmp/w nor the X display :3"},
        {nullptr, nullptr, ":3", "cannot open the X display :3 (WAYLAND_DISPLAY is not set)"},
        {"x11", "wayland-0", nullptr, "no display (DISPLAY is not set; GDK_BACKEND is x11)"},
        {"x11", nullptr, ":5", "cannot open the X display :5"},
        {"wayland", "wayland-1", ":5", "cannot reach the Wayland display /run/user/7/wayland-1"},
        {"wayland,x11", nullptr, ":5",
         "cannot open the X display :5 (WAYLAND_DISPLAY is not set; GDK_BACKEND is wayland,x11)"},
        {"broadway", "wayland-0", ":0", "no display (GDK_BACKEND is broadway)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(no_display_reason(c.backend, c.wayland, c.x11, "/run/user/7"), c.message);
    }
}

}  // namespace
}  // namespace wovo::shell

namespace wovo {
namespace {

TEST(ToggleCommand, NamesTheExecutableAsItCanBeRunAgain) {
    EXPECT_EQ(toggle_command("wovo"), "wovo --toggle");
    EXPECT_EQ(toggle_command("/usr/bin/wovo"), "/usr/bin/wovo --toggle");
    // A relative path is made absolute and normalised: "./bin/../wovo" must start with "/", end in
    // "/wovo --toggle" and contain no "/./", so the command does not depend on the current folder.
    std::string relative = toggle_command("./bin/../wovo");
    EXPECT_EQ(relative.front(), '/');
    EXPECT_TRUE(relative.ends_with("/wovo --toggle")) << relative;
    EXPECT_EQ(relative.find("/./"), std::string::npos) << relative;
}

TEST(ToggleCommand, TheHintIsOneLineWithTheReasonAndTheCommand) {
    // The hint puts the shortcut, the reason in parentheses and the command in backticks into one
    // line ending in a newline.
    std::string hint = shortcut_hint("Alt+K", "no portal", "/usr/bin/wovo --toggle");
    EXPECT_EQ(hint,
              "The activation shortcut Alt+K is not global here (no portal). To show and hide the "
              "window with a key, bind the command `/usr/bin/wovo --toggle` in the desktop's "
              "keyboard settings.\n");
}

}  // namespace
}  // namespace wovo
