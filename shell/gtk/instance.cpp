/*
 * Claims an application identifier on the session bus through GApplication, or passes a launch's
 * request to the process that already holds it. claim_instance builds the application with an
 * activate handler and a "toggle" action, both forwarding to one heap-held relay of the caller's
 * callback, then registers it. A local registration keeps the application and relay for the life
 * of the process; a remote one calls hand_over and frees both. Identifiers that GApplication
 * rejects skip the bus altogether.
 */
#include "instance.h"

#include <gio/gio.h>

namespace wovo::shell::gtk {
namespace {

constexpr int kHandOverTimeoutMs = 10000;

// The object path GApplication exports an identifier under.
std::string object_path(const std::string& identifier) {
    // Dots become slashes and hyphens become underscores: "io.example.note-pad" gives
    // "/io/example/note_pad".
    std::string path = "/" + identifier;
    for (char& c : path) {
        if (c == '.') c = '/';
        if (c == '-') c = '_';
    }
    return path;
}

// Asks the running instance synchronously, so that a launch that meets an instance on its way out
// learns it and runs by itself instead of ending with nothing shown.
bool hand_over(GDBusConnection* bus, const std::string& identifier, Relaunch request) {
    GVariantBuilder no_platform_data;
    g_variant_builder_init(&no_platform_data, G_VARIANT_TYPE_VARDICT);
    GVariant* args = nullptr;
    const char* method = nullptr;
    // Toggle goes to ActivateAction with the action name, an empty parameter list and empty
    // platform data; any other request goes to Activate with empty platform data only.
    if (request == Relaunch::Toggle) {
        GVariantBuilder no_parameters;
        g_variant_builder_init(&no_parameters, G_VARIANT_TYPE("av"));
        method = "ActivateAction";
        args = g_variant_new("(sava{sv})", "toggle", &no_parameters, &no_platform_data);
    } else {
        method = "Activate";
        args = g_variant_new("(a{sv})", &no_platform_data);
    }
    GError* error = nullptr;
    // NO_AUTO_START keeps the bus from starting a new owner when the name's holder has just gone;
    // the call then fails and the launch runs alone.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, identifier.c_str(), object_path(identifier).c_str(), "org.freedesktop.Application",
        method, args, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kHandOverTimeoutMs, nullptr,
        &error);
    if (!reply) {
        g_error_free(error);
        return false;
    }
    g_variant_unref(reply);
    return true;
}

struct Relay {
    std::function<void(Relaunch)> on_relaunch;
};

}  // namespace

Claim claim_instance(const std::string& identifier, Relaunch request,
                     std::function<void(Relaunch)> on_relaunch) {
    // An identifier that cannot be registered means the process runs without uniqueness and never
    // touches the bus.
    if (!g_application_id_is_valid(identifier.c_str())) return Claim::Alone;
    // Lives as long as the process: it holds the name on the bus.
    GApplication* app = g_application_new(identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    // One relay serves both handlers; in the primary it is never freed, like the application.
    auto* relay = new Relay{std::move(on_relaunch)};
    g_signal_connect(app, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                         static_cast<Relay*>(data)->on_relaunch(Relaunch::Show);
                     }),
                     relay);
    GSimpleAction* toggle = g_simple_action_new("toggle", nullptr);
    g_signal_connect(toggle, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                         static_cast<Relay*>(data)->on_relaunch(Relaunch::Toggle);
                     }),
                     relay);
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(toggle));
    // The action map holds its own reference to the action.
    g_object_unref(toggle);

    GError* error = nullptr;
    if (!g_application_register(app, nullptr, &error)) {
        g_error_free(error);
        g_object_unref(app);
        delete relay;
        return Claim::Alone;
    }
    if (!g_application_get_is_remote(app)) return Claim::Primary;
    bool handed = hand_over(g_application_get_dbus_connection(app), identifier, request);
    // The application is released before the relay is deleted, so no handler can still reach the
    // relay once it is gone.
    g_object_unref(app);
    delete relay;
    return handed ? Claim::HandedOver : Claim::Alone;
}

}  // namespace wovo::shell::gtk
