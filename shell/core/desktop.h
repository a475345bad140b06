#pragma once
// What the desktop the application runs on offers: which way a global shortcut can be taken, and
// what the no-display message names.
#include <string>

namespace wovo::shell {

// The window system the toolkit opened.
enum class DisplayKind { X11, Wayland, Other };

enum class ShortcutRoute {
    KeyGrab,  // an X11 key grab
    Portal,   // the desktop's GlobalShortcuts portal, over the session bus
    None,     // no way to take a key: the user binds the toggle command in the desktop instead
};

struct ShortcutPlan {
    ShortcutRoute route = ShortcutRoute::None;
    // False where the key does not reach the application from every other one: the user is told
    // how to bind the toggle command instead.
    bool global = false;
};

// Whether the session is a Wayland one, whatever the toolkit opened (XWayland included).
bool wayland_session(const char* wayland_display, const char* session_type);

// An X11 session grabs the key itself. In a Wayland session no client can grab a key, so the
// portal takes it where the desktop has one; an X11 grab on XWayland reaches the application only
// while one of its own windows has the focus, so it is a last resort there.
ShortcutPlan plan_shortcut(DisplayKind display, bool wayland_session, bool portal_available);

// Why the toolkit could not open a display, from the environment it was given.
// `gdk_backend` limits what was tried, as it limits the toolkit; a relative Wayland display name
// is a socket in `runtime_dir`.
std::string no_display_reason(const char* gdk_backend, const char* wayland_display,
                              const char* display, const char* runtime_dir);

}  // namespace wovo::shell
