/* A stand-in for the desktop's GlobalShortcuts portal on the test session bus, from the portal's
 * documented D-Bus interface: CreateSession and BindShortcuts answer through Request objects,
 * presses arrive as Activated. It prints each binding it is asked for ("bind ID TRIGGER") and
 * sends Activated for the last session on each "activate" line on its standard input.
 * Usage: fake_portal [accept|decline] */
#include <gio/gio.h>
#include <stdio.h>
#include <string.h>

/* Introspection data for the one interface served here: two methods, the Activated signal and a
   read-only version property. */
static const char *kXml =
    "<node><interface name='org.freedesktop.portal.GlobalShortcuts'>"
    "<method name='CreateSession'><arg type='a{sv}' direction='in'/>"
    "<arg type='o' direction='out'/></method>"
    "<method name='BindShortcuts'><arg type='o' direction='in'/>"
    "<arg type='a(sa{sv})' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
    "<signal name='Activated'><arg type='o'/><arg type='s'/><arg type='t'/><arg type='a{sv}'/>"
    "</signal><property name='version' type='u' access='read'/>"
    "</interface></node>";

/* Set from the command line; when true, BindShortcuts answers with response code 1 and no
   shortcuts. */
static gboolean decline;
/* The unique bus name and session path from the latest CreateSession. A new session replaces the
   old one, and activate lines reach only the latest. */
static char *session_owner;
static char *session_path;

/* The documented path of a request or session object: the caller's unique name without the
 * colon, dots as underscores, then the caller's token. */
static char *object_path(const char *kind, const char *sender, GVariant *options, const char *key) {
    /* A caller that sends no token gets "t". */
    const char *token = "t";
    g_variant_lookup(options, key, "&s", &token);
    /* sender + 1 skips the colon of a unique name, so ":1.42" with token "abc" gives
       .../request/1_42/abc. */
    char *name = g_strdup(sender + 1);
    for (char *c = name; *c; ++c)
        if (*c == '.') *c = '_';
    char *path = g_strdup_printf("/org/freedesktop/portal/desktop/%s/%s/%s", kind, name, token);
    g_free(name);
    return path;
}

static void respond(GDBusConnection *bus, const char *sender, const char *request, guint32 code,
                    GVariant *results) {
    /* Response goes only to the caller, on the request path it was given; code 0 means success. */
    g_dbus_connection_emit_signal(bus, sender, request, "org.freedesktop.portal.Request",
                                  "Response", g_variant_new("(u@a{sv})", code, results), NULL);
}

/* Dispatches by method name; any call other than CreateSession is handled as BindShortcuts. */
static void on_call(GDBusConnection *bus, const char *sender, const char *path, const char *iface,
                    const char *method, GVariant *args, GDBusMethodInvocation *call, gpointer data) {
    (void)path, (void)iface, (void)data;
    GVariantDict results;
    g_variant_dict_init(&results, NULL);
    if (strcmp(method, "CreateSession") == 0) {
        GVariant *options = g_variant_get_child_value(args, 0);
        char *request = object_path("request", sender, options, "handle_token");
        /* The previous session's strings are freed before the new ones take their place. */
        g_free(session_path);
        g_free(session_owner);
        session_path = object_path("session", sender, options, "session_handle_token");
        session_owner = g_strdup(sender);
        g_variant_unref(options);
        /* The request path is returned before Response is emitted, so the caller knows which
           object to watch. */
        g_dbus_method_invocation_return_value(call, g_variant_new("(o)", request));
        g_variant_dict_insert(&results, "session_handle", "s", session_path);
        respond(bus, sender, request, 0, g_variant_dict_end(&results));
        g_free(request);
        return;
    }
    /* BindShortcuts */
    GVariant *shortcuts = g_variant_get_child_value(args, 1);
    /* BindShortcuts takes (session, shortcuts, parent window, options), so options is child 3. */
    GVariant *options = g_variant_get_child_value(args, 3);
    char *request = object_path("request", sender, options, "handle_token");
    GVariantIter iter;
    const char *id;
    GVariant *props;
    g_variant_iter_init(&iter, shortcuts);
    /* Each shortcut prints as "bind ID TRIGGER"; the trigger is empty when preferred_trigger is
       absent. */
    while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &props)) {
        const char *trigger = "";
        g_variant_lookup(props, "preferred_trigger", "&s", &trigger);
        printf("bind %s %s\n", id, trigger);
        g_variant_unref(props);
    }
    /* Flushed so a test reading the pipe sees the bindings before the reply arrives. */
    fflush(stdout);
    g_dbus_method_invocation_return_value(call, g_variant_new("(o)", request));
    /* Accepting echoes the requested shortcuts back as bound. */
    if (!decline) g_variant_dict_insert_value(&results, "shortcuts", shortcuts);
    respond(bus, sender, request, decline ? 1 : 0, g_variant_dict_end(&results));
    g_free(request);
    g_variant_unref(options);
    g_variant_unref(shortcuts);
}

static GVariant *on_get(GDBusConnection *bus, const char *sender, const char *path,
                        const char *iface, const char *name, GError **error, gpointer data) {
    (void)bus, (void)sender, (void)path, (void)iface, (void)name, (void)error, (void)data;
    /* Reads of the version property always give 1. */
    return g_variant_new_uint32(1);
}

/* Handles one line of standard input per call; end of input or a read error exits the process. */
static gboolean on_input(GIOChannel *in, GIOCondition condition, gpointer bus) {
    (void)condition;
    char *line = NULL;
    if (g_io_channel_read_line(in, &line, NULL, NULL, NULL) != G_IO_STATUS_NORMAL) exit(0);
    /* A line beginning with "activate" sends Activated for shortcut "toggle", with timestamp 0, to
       the session's owner; before any CreateSession the line is ignored. */
    if (g_str_has_prefix(line, "activate") && session_path)
        g_dbus_connection_emit_signal(
            bus, session_owner, "/org/freedesktop/portal/desktop",
            "org.freedesktop.portal.GlobalShortcuts", "Activated",
            g_variant_new("(ost@a{sv})", session_path, "toggle", (guint64)0,
                          g_variant_new_array(G_VARIANT_TYPE("{sv}"), NULL, 0)),
            NULL);
    g_free(line);
    return G_SOURCE_CONTINUE;
}

/* Printed once the portal's well-known name is owned, so a test can wait for "ready" before
   starting the application. */
static void on_name(GDBusConnection *bus, const char *name, gpointer data) {
    (void)bus, (void)name, (void)data;
    printf("ready\n");
    fflush(stdout);
}

int main(int argc, char **argv) {
    /* No argument, or any argument other than "decline", means accept. */
    decline = argc > 1 && strcmp(argv[1], "decline") == 0;
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, NULL);
    if (!bus) return 1;
    GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(kXml, NULL);
    static const GDBusInterfaceVTable vtable = {on_call, on_get, NULL, {0}};
    g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop",
                                      node->interfaces[0], &vtable, NULL, NULL, NULL);
    /* Owning org.freedesktop.portal.Desktop makes portal calls on the test bus reach this process. */
    g_bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop",
                                 G_BUS_NAME_OWNER_FLAGS_NONE, on_name, NULL, NULL, NULL);
    /* File descriptor 0 is standard input; a hang-up also wakes on_input, whose failed read then
       exits. */
    GIOChannel *in = g_io_channel_unix_new(0);
    g_io_add_watch(in, G_IO_IN | G_IO_HUP, on_input, bus);
    g_main_loop_run(g_main_loop_new(NULL, FALSE));
    return 0;
}
