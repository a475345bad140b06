#include "shortcut.h"

#include <gtk/gtk.h>
#include <keybinder.h>

#include <map>
#include <vector>

#include "loop.h"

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
    for (char c : text) {
        if (c == '+' && !current.empty()) {
            parts.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    parts.push_back(current);
    for (size_t i = 0; i < parts.size(); ++i) {
        std::string lower;
        for (char c : parts[i]) lower += static_cast<char>(g_ascii_tolower(c));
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

Status bind_global_shortcut(std::string_view accelerator, std::function<void()> handler) {
    // Only when a shortcut is configured: the library opens its own X connection.
    static const bool ready = (keybinder_init(), true);
    (void)ready;
    auto accel = to_gtk_accelerator(accelerator);
    if (accel.empty()) return fail("invalid accelerator " + std::string(accelerator));
    auto* fn = new std::function<void()>(std::move(handler));  // lives as long as the binding
    if (!keybinder_bind_full(
            accel.c_str(),
            [](const char*, void* data) {
                run_guarded(*static_cast<std::function<void()>*>(data));
            },
            fn, free_function)) {
        return fail("could not bind " + std::string(accelerator));
    }
    return {};
}

}  // namespace wovo::shell::gtk
