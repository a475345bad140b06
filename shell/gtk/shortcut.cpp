/*
 * Turns "Alt+K"-style text into a GTK accelerator and binds it globally by the route plan_shortcut
 * picks for the display and session: a keybinder grab, the portal, or nothing. On the portal route
 * the outcome is known only asynchronously, so the portal's failure callback runs without_portal,
 * which asks the plan again with its last argument false and may still grab the key. Either way,
 * when the key cannot reach the application from everywhere, the caller's unavailable gets the
 * reason.
 */
#include "shortcut.h"

#include <gtk/gtk.h>
#include <keybinder.h>

#include <cstdlib>
#include <map>
#include <vector>

#include "desktop.h"
#include "display.h"
#include "loop.h"
#include "portal_shortcut.h"

namespace wovo::shell::gtk {

std::string to_gtk_accelerator(std::string_view text) {
    static const std::map<std::string, std::string, std::less<>> modifiers = {
        {"alt", "<Alt>"},           {"option", "<Alt>"},
        {"ctrl", "<Control>"},      {"control", "<Control>"},
        {"cmd", "<Control>"},       {"command", "<Control>"},
        {"cmdorctrl", "<Control>"}, {"commandorcontrol", "<Control>"},
        {"shift", "<Shift>"},       {"super", "<Super>"},
        {"meta", "<Super>"}};
    static const std::map<std::string, std::string, std::less<>> keys = {
        {"space", "space"},         {"enter", "Return"},  {"return", "Return"},
        {"esc", "Escape"},          {"escape", "Escape"}, {"tab", "Tab"},
        {"backspace", "BackSpace"}, {"delete", "Delete"}, {"up", "Up"},
        {"down", "Down"},           {"left", "Left"},     {"right", "Right"},
        {"home", "Home"},           {"end", "End"},       {"pageup", "Page_Up"},
        {"pagedown", "Page_Down"}};
    std::string result;
    std::vector<std::string> parts;
    std::string current;
    // Splits on '+' only after a non-empty part, so a '+' right after another starts the next
    // part: "Ctrl++" gives "Ctrl" and "+".
    for (char c : text) {
        if (c == '+' && !current.empty()) {
            parts.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    // The last part is always added, even empty: "" or "Alt+" end with an empty key and therefore
    // an empty result.
    parts.push_back(current);
    for (size_t i = 0; i < parts.size(); ++i) {
        std::string lower;
        for (char c : parts[i]) lower += static_cast<char>(g_ascii_tolower(c));
        // Every part but the last must be a modifier, compared in lower case; "cmd" and "command"
        // map to Control here.
        if (i + 1 < parts.size()) {
            auto m = modifiers.find(lower);
            if (m == modifiers.end()) return {};
            result += m->second;
            continue;
        }
        std::string key;
        if (auto k = keys.find(lower); k != keys.end())
            key = k->second;
        else
            key = parts[i];
        if (key.empty() || gdk_keyval_from_name(key.c_str()) == GDK_KEY_VoidSymbol) return {};
        result += key;
    }
    return result;
}

namespace {

// An X11 key grab: an error when the key is taken by another client.
Status grab_key(const std::string& accel, std::string_view accelerator,
                std::function<void()> handler) {
    // Only when a shortcut is configured: the library opens its own X connection.
    static const bool ready = (keybinder_init(), true);
    (void)ready;
    // Handed to keybinder with free_function as its destroy notify.
    auto* fn = new std::function<void()>(std::move(handler));  // lives as long as the binding
    if (!keybinder_bind_full(
            accel.c_str(),
            [](const char*, void* data) {
                run_guarded(*static_cast<std::function<void()>*>(data));
            },
            fn, free_function)) {
        // The error names the accelerator as the caller wrote it.
        return fail("could not bind " + std::string(accelerator));
    }
    return {};
}

// What is left once the portal is out of the question.
void without_portal(DisplayKind display, bool wayland, const std::string& accel,
                    std::string_view accelerator, std::function<void()> handler,
                    const std::function<void(std::string)>& unavailable, std::string reason) {
    // The same display and session, with the last argument now false.
    auto plan = plan_shortcut(display, wayland, false);
    if (plan.route == ShortcutRoute::KeyGrab) {
        // A grab that fails reports the grab's error instead of the portal's reason.
        if (auto grabbed = grab_key(accel, accelerator, std::move(handler)); !grabbed)
            return unavailable(grabbed.error());
        reason += "; the X11 key reaches the application only while one of its windows has focus";
    }
    // A global route reports nothing; otherwise the reason goes out, with the focus note added
    // when the grab succeeded.
    if (!plan.global) unavailable(reason);
}

}  // namespace

Status bind_global_shortcut(std::string_view accelerator, const std::string& app_id,
                            const std::string& description, std::function<void()> handler,
                            std::function<void(std::string)> unavailable) {
    auto accel = to_gtk_accelerator(accelerator);
    // Invalid text is an error before the display is even looked at.
    if (accel.empty()) return fail("invalid accelerator " + std::string(accelerator));
    DisplayKind display = display_kind(gdk_display_get_default());
    bool wayland = wayland_session(std::getenv("WAYLAND_DISPLAY"), std::getenv("XDG_SESSION_TYPE"));
    auto plan = plan_shortcut(display, wayland, true);
    if (plan.route == ShortcutRoute::KeyGrab)
        return grab_key(accel, accelerator, std::move(handler));
    if (plan.route == ShortcutRoute::None) {
        unavailable("this window system offers applications no global keys");
        // No route is not an error: the call succeeds and unavailable gets the reason.
        return {};
    }
    // Whether the desktop has the portal is known only once it answers.
    auto fallback = [display, wayland, accel, text = std::string(accelerator), handler,
                     unavailable](std::string reason) {
        without_portal(display, wayland, accel, text, handler, unavailable, std::move(reason));
    };
    // The fallback copied handler when it was built, before the move here hands the original to
    // the portal; text is a copy because the caller's view may not outlive this call.
    bind_portal_shortcut(app_id, description, to_portal_trigger(accel), std::move(handler),
                         std::move(fallback));
    // Success here only means the request is under way; a portal failure reaches unavailable
    // later.
    return {};
}

}  // namespace wovo::shell::gtk
