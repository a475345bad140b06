/*
 * Binds one global shortcut through the desktop's GlobalShortcuts portal as a chain of
 * asynchronous D-Bus calls on a heap-held Binding. start registers the application, check_version
 * reads the portal's version property to learn whether the portal exists, create_session opens a
 * session, and bind subscribes to Activated and asks for the key; each step's callback starts the
 * next. Requests go through request, which watches the Response signal at the predicted request
 * path before making the call. Any failure ends in give_up, which frees the binding and reports
 * the reason once; a bound key keeps the binding alive.
 */
#include "portal_shortcut.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <random>
#include <utility>

#include "loop.h"

namespace wovo::shell::gtk {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcuts = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kShortcutId = "toggle";
// The desktop may wait for the user to confirm the key: no limit on that answer.
constexpr int kNoTimeout = G_MAXINT;

std::string fresh_token() {
    std::random_device rd;
    // Takes 24 random bits in decimal, so tokens run from "wovo0" to "wovo16777215": letters and
    // digits only, which request_path can place in an object path as they are.
    return "wovo" + std::to_string(rd() & 0xffffffu);
}

// One binding's progress, from the version query to the Activated signals. Lives as long as the
// process once the portal has taken the key; freed when it ends unavailable.
struct Binding {
    // Holds one reference to the session bus, released in give_up.
    GDBusConnection* bus = nullptr;
    std::string app_id;
    std::string description;
    std::string trigger;
    std::function<void()> activated;
    std::function<void(std::string)> unavailable;
    // The handle from CreateSession; it stays empty until a session opens, and Activated signals
    // are matched against it.
    std::string session;
    // Subscription ids; zero means nothing is watched, which give_up checks before unsubscribing.
    guint response_watch = 0;
    guint activated_watch = 0;
    // Continuation for the pending request's Response; each request replaces it.
    std::function<void(guint32, GVariant*)> on_response;

    void give_up(const std::string& reason) {
        // The callback is moved out before delete this frees the member, and runs last, once
        // nothing of the binding is left to use.
        auto report = std::move(unavailable);
        if (response_watch) g_dbus_connection_signal_unsubscribe(bus, response_watch);
        if (activated_watch) g_dbus_connection_signal_unsubscribe(bus, activated_watch);
        g_object_unref(bus);
        delete this;
        run_guarded([&] { report(reason); });
    }

    // The object path the portal answers a request on (the documented Request convention):
    // watched before the call, so that an answer cannot come before we listen.
    std::string request_path(const std::string& token) const {
        // A unique name ":1.42" with token "wovo7" gives
        // "/org/freedesktop/portal/desktop/request/1_42/wovo7".
        std::string sender = g_dbus_connection_get_unique_name(bus) + 1;  // without the ':'
        for (char& c : sender)
            if (c == '.') c = '_';
        return std::string(kPortalPath) + "/request/" + sender + "/" + token;
    }

    // Calls `method` with the arguments `args` makes around the options dictionary, which holds
    // the request's fresh token, and hands the request's Response to `then`.
    void request(const char* method, const std::function<GVariant*(GVariantBuilder*)>& args,
                 std::function<void(guint32, GVariant*)> then) {
        std::string token = fresh_token();
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token",
                              g_variant_new_string(token.c_str()));
        // Set before subscribing, so a Response handler always finds its continuation.
        on_response = std::move(then);
        response_watch = g_dbus_connection_signal_subscribe(
            bus, kPortal, "org.freedesktop.portal.Request", "Response", request_path(token).c_str(),
            nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            +[](GDBusConnection* bus, const gchar*, const gchar*, const gchar*, const gchar*,
                GVariant* parameters, gpointer data) {
                auto* self = static_cast<Binding*>(data);
                // Unsubscribed first and the id zeroed, so a give_up inside the continuation does
                // not unsubscribe it a second time.
                g_dbus_connection_signal_unsubscribe(bus, std::exchange(self->response_watch, 0));
                guint32 code = 0;
                GVariant* results = nullptr;
                g_variant_get(parameters, "(u@a{sv})", &code, &results);
                // Moved out before it runs: the continuation may start another request, which
                // replaces on_response, or give up, which deletes the binding.
                auto then = std::move(self->on_response);
                // Code 0 is success; results is the response's dictionary, released after the
                // continuation returns.
                then(code, results);
                g_variant_unref(results);
            },
            this, nullptr);
        // The call's own reply carries only the request's object handle; the outcome arrives in
        // Response. args fills in the options dictionary here, before request returns, so it may
        // refer to the caller's locals.
        g_dbus_connection_call(
            bus, kPortal, kPortalPath, kShortcuts, method, args(&options), G_VARIANT_TYPE("(o)"),
            G_DBUS_CALL_FLAGS_NONE, kNoTimeout, nullptr,
            +[](GObject* bus, GAsyncResult* result, gpointer data) {
                GError* error = nullptr;
                GVariant* reply =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
                // A failed call leaves the response watch subscribed; give_up removes it.
                if (!reply) {
                    std::string message = error->message;
                    g_error_free(error);
                    return static_cast<Binding*>(data)->give_up(
                        "the GlobalShortcuts portal failed: " + message);
                }
                g_variant_unref(reply);
            },
            this);
    }

    void start() {
        // Portals name an application outside a sandbox by what it registers, where they offer
        // the registry; the answer does not matter, only that it comes before the session.
        g_dbus_connection_call(
            bus, kPortal, kPortalPath, "org.freedesktop.host.portal.Registry", "Register",
            g_variant_new("(s@a{sv})", app_id.c_str(),
                          g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
            nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            +[](GObject* bus, GAsyncResult* result, gpointer data) {
                // No error is asked for: a desktop without the registry still goes on to the
                // version check.
                GVariant* reply =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
                if (reply) g_variant_unref(reply);
                static_cast<Binding*>(data)->check_version();
            },
            this);
    }

    void check_version() {
        g_dbus_connection_call(
            bus, kPortal, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", kShortcuts, "version"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            +[](GObject* bus, GAsyncResult* result, gpointer data) {
                auto* self = static_cast<Binding*>(data);
                GVariant* reply =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
                // Only whether the property can be read decides; its value is not used.
                if (!reply) return self->give_up("the desktop offers no GlobalShortcuts portal");
                g_variant_unref(reply);
                self->create_session();
            },
            this);
    }

    void create_session() {
        request(
            "CreateSession",
            [](GVariantBuilder* options) {
                // The session gets its own token, besides the handle_token that request adds for
                // the request itself.
                g_variant_builder_add(options, "{sv}", "session_handle_token",
                                      g_variant_new_string(fresh_token().c_str()));
                return g_variant_new("(a{sv})", options);
            },
            [this](guint32 code, GVariant* results) {
                const gchar* handle = nullptr;
                // Documented as a string; some portals send an object path.
                if (code == 0 && (g_variant_lookup(results, "session_handle", "&s", &handle) ||
                                  g_variant_lookup(results, "session_handle", "&o", &handle)))
                    session = handle;
                // A non-zero code and a missing handle both leave session empty.
                if (session.empty()) return give_up("the GlobalShortcuts portal opened no session");
                bind();
            });
    }

    void bind() {
        // Subscribed before the key is asked for; the match on session and shortcut id is made in
        // the callback.
        activated_watch = g_dbus_connection_signal_subscribe(
            // The session is an object path, which a match on the first argument never matches.
            bus, kPortal, kShortcuts, "Activated", kPortalPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                GVariant* parameters, gpointer data) {
                auto* self = static_cast<Binding*>(data);
                // Checked before g_variant_get, which expects exactly this shape: session,
                // shortcut id, timestamp and options.
                if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
                const gchar* session = nullptr;
                const gchar* id = nullptr;
                g_variant_get(parameters, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
                // Presses for other sessions or other ids on the same bus are ignored; after a
                // successful bind nothing frees the binding, so this watch lasts the process.
                if (self->session == session && std::string(id) == kShortcutId)
                    run_guarded(self->activated);
            },
            this, nullptr);
        // The single shortcut "toggle" carries the description and the preferred trigger, such as
        // "CTRL+SHIFT+k".
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&properties, "{sv}", "description",
                              g_variant_new_string(description.c_str()));
        g_variant_builder_add(&properties, "{sv}", "preferred_trigger",
                              g_variant_new_string(trigger.c_str()));
        GVariantBuilder shortcuts;
        g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
        g_variant_builder_add(&shortcuts, "(sa{sv})", kShortcutId, &properties);
        request(
            "BindShortcuts",
            [&](GVariantBuilder* options) {
                // The empty string is the parent window: none is given. The [&] capture of session
                // and shortcuts holds because request calls this before it returns.
                return g_variant_new("(oa(sa{sv})sa{sv})", session.c_str(), &shortcuts, "",
                                     options);
            },
            [this](guint32 code, GVariant* results) {
                // In the Request convention code 1 means the user cancelled; any other non-zero
                // code is a failure of another kind.
                if (code == 1) return give_up("the shortcut was declined on the desktop");
                if (code != 0) return give_up("the GlobalShortcuts portal bound no key");
                GVariant* bound =
                    g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
                bool any = bound && g_variant_n_children(bound) > 0;
                if (bound) g_variant_unref(bound);
                // Success with an empty list also ends the binding; with a key bound nothing more
                // happens here, and presses arrive through the Activated watch.
                if (!any) give_up("the desktop bound no key to the shortcut");
            });
    }
};

}  // namespace

// Modifiers come out in a fixed order whatever the accelerator's: "<Shift><Control>k" gives
// "CTRL+SHIFT+k", and Super and Meta both become LOGO.
std::string to_portal_trigger(const std::string& gtk_accelerator) {
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(gtk_accelerator.c_str(), &key, &mods);
    // Text that does not parse leaves key at zero and gives an empty trigger.
    if (key == 0) return "";
    std::string trigger;
    if (mods & GDK_CONTROL_MASK) trigger += "CTRL+";
    if (mods & GDK_MOD1_MASK) trigger += "ALT+";
    if (mods & GDK_SHIFT_MASK) trigger += "SHIFT+";
    if (mods & (GDK_SUPER_MASK | GDK_META_MASK)) trigger += "LOGO+";
    // The key is named in lower case: "<Alt>K" ends in "k".
    const gchar* name = gdk_keyval_name(gdk_keyval_to_lower(key));
    return name ? trigger + name : "";
}

void bind_portal_shortcut(const std::string& app_id, const std::string& description,
                          const std::string& trigger, std::function<void()> activated,
                          std::function<void(std::string)> unavailable) {
    // The reference obtained here passes to the binding.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // Without a bus the reason is reported at once, before this function returns.
    if (!bus) return run_guarded([&] { unavailable("there is no session bus"); });
    auto* binding = new Binding;
    binding->bus = bus;
    binding->app_id = app_id;
    binding->description = description;
    binding->trigger = trigger;
    binding->activated = std::move(activated);
    binding->unavailable = std::move(unavailable);
    // The binding frees itself in give_up, or stays for the life of the process once bound.
    binding->start();
}

}  // namespace wovo::shell::gtk
