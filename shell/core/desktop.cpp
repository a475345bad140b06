/*
 * Picks how a global shortcut is taken and words the error shown when no display opens, using only
 * the environment values passed in. allows reads GDK_BACKEND the way the toolkit does, so the
 * message names only the backends the toolkit actually tried.
 */
#include "desktop.h"

#include <string_view>

namespace wovo::shell {
namespace {

// A null or empty variable counts as unset.
bool set(const char* value) { return value && *value; }

// Whether GDK_BACKEND (a comma-separated list, "*" for any) lets the toolkit try `name`.
bool allows(const char* gdk_backend, std::string_view name) {
    // With no GDK_BACKEND, every backend is tried.
    if (!set(gdk_backend)) return true;
    std::string_view list = gdk_backend;
    while (!list.empty()) {
        auto comma = list.find(',');
        // For "x11,wayland" and the name "wayland", the first item "x11" fails, its comma is
        // dropped, and "wayland" then matches. A trailing comma leaves an empty list that ends the
        // loop.
        std::string_view item = list.substr(0, comma);
        if (item == "*" || item == name) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

bool wayland_session(const char* wayland_display, const char* session_type) {
    return set(wayland_display) || (session_type && std::string_view(session_type) == "wayland");
}

ShortcutPlan plan_shortcut(DisplayKind display, bool wayland_session, bool portal_available) {
    // Checked in order: an X11 display in a non-Wayland session gets a global key grab; any
    // Wayland session with a portal gets the portal; XWayland without a portal gets a grab that
    // works only while focused; everything else gets none.
    if (display == DisplayKind::Other) return {ShortcutRoute::None, false};
    if (display == DisplayKind::X11 && !wayland_session) return {ShortcutRoute::KeyGrab, true};
    if (portal_available) return {ShortcutRoute::Portal, true};
    if (display == DisplayKind::X11) return {ShortcutRoute::KeyGrab, false};
    return {ShortcutRoute::None, false};
}

std::string no_display_reason(const char* gdk_backend, const char* wayland_display,
                              const char* display, const char* runtime_dir) {
    bool try_wayland = allows(gdk_backend, "wayland");
    bool try_x11 = allows(gdk_backend, "x11");
    std::string reached;
    std::string unset;
    if (try_wayland && set(wayland_display)) {
        std::string socket = wayland_display;
        // WAYLAND_DISPLAY "wayland-0" with runtime_dir "/run/user/1000" is reported as
        // "/run/user/1000/wayland-0"; an absolute name is kept as it is.
        if (socket.front() != '/' && set(runtime_dir))
            socket = std::string(runtime_dir) + "/" + socket;
        reached = "cannot reach the Wayland display " + socket;
    } else if (try_wayland) {
        unset = "WAYLAND_DISPLAY";
    }
    if (try_x11 && set(display)) {
        reached += (reached.empty() ? "cannot open the X display " : " nor the X display ");
        reached += display;
    } else if (try_x11) {
        // With both variables unset and allowed, this gives "no display (neither WAYLAND_DISPLAY
        // nor DISPLAY is set)".
        unset = unset.empty() ? "DISPLAY" : "neither " + unset + " nor DISPLAY";
    }
    std::string limit =
        set(gdk_backend) ? std::string("; GDK_BACKEND is ") + gdk_backend : std::string();
    if (reached.empty()) {
        // Both backends were excluded, which only happens when GDK_BACKEND is set, so it is never
        // null here.
        if (unset.empty()) return "no display (GDK_BACKEND is " + std::string(gdk_backend) + ")";
        return "no display (" + unset + " is" + (unset.starts_with("neither") ? "" : " not") +
               " set" + limit + ")";
    }
    // A reached display plus an unset one, e.g. "cannot reach the Wayland display … (DISPLAY is
    // not set)".
    if (!unset.empty()) reached += " (" + unset + " is not set" + limit + ")";
    return reached;
}

}  // namespace wovo::shell
