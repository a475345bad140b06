#include "tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <string>

#include "display.h"
#include "loop.h"

namespace wovo::shell::gtk {
namespace {

struct ItemClick {
    App* app;
    TrayHandler* handler;
    std::string id;
};

// The indicator library takes icons by file name; the icon lives in the executable.
std::string icon_file(const std::string& identifier) {
    auto icon = embedded_file("icon.png");
    if (!icon) return "";
    std::string dir = std::string(g_get_user_runtime_dir()) + "/" + identifier;
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return "";
    std::string path = dir + "/tray-icon.png";
    if (!g_file_set_contents(path.c_str(), icon->data(), static_cast<gssize>(icon->size()),
                             nullptr))
        return "";
    return path;
}

}  // namespace

void create_tray(App& app, const TrayDescription& tray, TrayHandler handler) {
    const std::string& id = app.context().identifier;
    std::string icon = icon_file(id);
    // The fallback icon embeds itself in an X11 tray: elsewhere (Wayland) it cannot, and only
    // complains. Without a StatusNotifier host there is then no icon, silently.
    if (display_kind(gdk_display_get_default()) != DisplayKind::X11) {
        auto* type = static_cast<AppIndicatorClass*>(g_type_class_ref(APP_INDICATOR_TYPE));
        type->fallback = nullptr;
        type->unfallback = nullptr;
    }
    AppIndicator* indicator =
        app_indicator_new(id.c_str(), icon.empty() ? "application-x-executable" : icon.c_str(),
                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    auto* owned_handler = new TrayHandler(std::move(handler));
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : tray.items) {
        GtkWidget* entry = gtk_menu_item_new_with_label(item.title.c_str());
        g_signal_connect_data(
            entry, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                auto* click = static_cast<ItemClick*>(data);
                if (!*click->handler) return;
                run_guarded([click] {
                    (*click->handler)(*click->app, TrayEvent{TrayEvent::Kind::MenuItem, click->id});
                });
            }),
            new ItemClick{&app, owned_handler, item.id},
            +[](gpointer data, GClosure*) { delete static_cast<ItemClick*>(data); },
            GConnectFlags(0));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
        gtk_widget_show(entry);
    }
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    // The indicator and the handler live as long as the process.
}

}  // namespace wovo::shell::gtk
