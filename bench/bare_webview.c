/* The baseline for the startup benchmark: the least a GTK 3 + WebKitGTK
 * program does to show one page in a window. */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        g_printerr("usage: %s URL [--sandbox]\n", argv[0]);
        return 2;
    }
    gtk_init(&argc, &argv);
    /* With --sandbox the web process is confined as wovo confines it. */
    if (argc > 2 && g_str_equal(argv[2], "--sandbox"))
        webkit_web_context_set_sandbox_enabled(webkit_web_context_get_default(), TRUE);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    GtkWidget* view = webkit_web_view_new();
    /* WOVO_COMPOSITING=on|off, as wovo reads it, so that a pair compares like with like;
     * unset leaves the engine's default. */
    const char* compositing = g_getenv("WOVO_COMPOSITING");
    if (compositing && (g_str_equal(compositing, "on") || g_str_equal(compositing, "off")))
        webkit_settings_set_hardware_acceleration_policy(
            webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
            g_str_equal(compositing, "on") ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                           : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
