/*
 * Builds a WebKit view inside a GTK top-level window and turns the toolkit's signals into the
 * App's window events. create resolves the address, injects the page scripts and, when enabled,
 * the bridge with its message handler, records their hashes, configures view and window, connects
 * the static handlers with this object as data, and queues the page load and the mapping through
 * when_set_up. on_destroy disconnects those handlers and nulls window_ and view_, which later
 * callbacks check before use. Positions and monitor areas are multiplied by the scale factor.
 */
#include "window.h"

#include <cmath>
#include <random>

#include "display.h"
#include "downloads.h"
#include "gobject_ptr.h"
#include "wovo/base/text.h"

namespace wovo::shell::gtk {
namespace {

// SHA-256 of a script as a content security policy source.
std::string script_hash_source(const std::string& script) {
    // The digest covers the exact bytes injected, so that a content security policy can name the
    // script.
    auto* checksum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(checksum, reinterpret_cast<const guchar*>(script.data()),
                      static_cast<gssize>(script.size()));
    guint8 digest[32];
    gsize length = sizeof digest;
    g_checksum_get_digest(checksum, digest, &length);
    g_checksum_free(checksum);
    g_autofree gchar* encoded = g_base64_encode(digest, length);
    // 32 bytes encode as 44 base64 characters, giving "'sha256-" followed by those 44 and a
    // closing quote.
    return std::string("'sha256-") + encoded + "'";
}

// The application's icon from the executable, for the window manager and the task bar: an
// installed app finds its themed icon through its desktop entry, a bare executable has no other.
void set_window_icon(GtkWindow* window) {
    auto png = embedded_file("icon.png");
    if (!png) return;
    auto loader = GPtr<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (!loader) return;
    bool loaded = gdk_pixbuf_loader_write(
        loader.get(), reinterpret_cast<const guchar*>(png->data()), png->size(), nullptr);
    // Close runs first, whatever the write did; the pixbuf belongs to the loader, which stays
    // alive until the function returns.
    GdkPixbuf* icon = gdk_pixbuf_loader_close(loader.get(), nullptr) && loaded
                          ? gdk_pixbuf_loader_get_pixbuf(loader.get())
                          : nullptr;
    if (!icon) return;
    // Each size is reduced from the one before (halving, where it can): a reduction reads every
    // pixel of its source. Larger sizes the toolkit does not pass on.
    std::vector<GPtr<GdkPixbuf>> sizes;
    GList* list = nullptr;
    GdkPixbuf* source = icon;
    // For a 256-pixel icon: 128 from 256, 64 from 128, 48 from 64, 32 from 64 (48 is never a
    // source), 16 from 32. For a 100-pixel icon the 128 is enlarged and not used as a source, so
    // 64 comes from the original.
    for (int size : {128, 64, 48, 32, 16}) {
        sizes.push_back(GPtr<GdkPixbuf>::adopt(
            gdk_pixbuf_scale_simple(source, size, size, GDK_INTERP_BILINEAR)));
        // A failed scale stops the list at the sizes made so far.
        if (!sizes.back()) break;
        // Prepending leaves the list smallest first; the vector, not the list, holds the
        // references until the window has its icons.
        list = g_list_prepend(list, sizes.back().get());
        if (size != 48 && size <= gdk_pixbuf_get_width(icon)) source = sizes.back().get();
    }
    gtk_window_set_icon_list(window, list);
    g_list_free(list);
}

}  // namespace

std::string random_key() {
    std::random_device rd;
    static constexpr char hex[] = "0123456789abcdef";
    std::string key;
    // 32 hex digits of four random bits each, 128 bits in all.
    for (int i = 0; i < 32; ++i) key += hex[rd() & 15];
    return key;
}

Status WebWindow::create(const WindowOptions& o, WebKitWebContext* context) {
    // An address that does not resolve is still loaded as given: a load that fails shows the
    // engine's error page, it does not stop the window from being built.
    g_autofree gchar* resolved = g_uri_resolve_relative(std::string(kAssetOrigin).c_str(),
                                                        o.url.c_str(), G_URI_FLAGS_NONE, nullptr);
    // A relative address such as "index.html" is resolved against kAssetOrigin; an absolute one
    // stays absolute.
    std::string uri = resolved ? resolved : o.url;

    auto content = GPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    auto add_script = [&](const std::string& source) {
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content.get(), script);
        webkit_user_script_unref(script);
    };
    std::vector<std::string> hashes;
    for (const auto& source : o.page_scripts) {
        add_script(source);
        // The hash is taken of the same text as injected, so each listed hash matches its script
        // byte for byte.
        hashes.push_back(script_hash_source(source));
    }
    if (app_.context().global_bridge) {
        auto bridge = embedded_file("scripts/bridge.js");
        if (!bridge) return fail("the bridge script is missing from the executable");
        // Placeholders are filled in before hashing, so the hash covers the script as the page
        // runs it.
        auto source = replace_all(replace_all(*bridge, "@BRIDGE_KEY@", key_), "@UPLOAD_URL@",
                                  std::string(kUploadUrl));
        add_script(source);
        hashes.push_back(script_hash_source(source));
        // Registered in the default world with replies, under the name that the signal detail
        // "::wovo" below matches.
        webkit_user_content_manager_register_script_message_handler_with_reply(content.get(),
                                                                               "wovo", nullptr);
        g_signal_connect(content.get(), "script-message-with-reply-received::wovo",
                         G_CALLBACK(on_message), this);
    }
    app_.set_script_hashes(hashes);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content.get(),
        "is-controlled-by-automation", app_.context().automation ? TRUE : FALSE, nullptr));
    view_ = view;
    watch_view_downloads(view, o.label);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    // Only an explicit setting overrides the engine: On forces acceleration always, any other
    // explicit value never.
    if (app_.compositing() != Compositing::EngineDefault)
        webkit_settings_set_hardware_acceleration_policy(
            settings, app_.compositing() == Compositing::On
                          ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                          : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    if (!o.user_agent.empty()) {
        // The engine silently keeps its own user agent when it refuses ours as a header value.
        bool usable = true;
        // Control bytes and DEL make the text unusable; bytes from 0x80 up pass.
        for (unsigned char c : o.user_agent) usable = usable && c >= 0x20 && c != 0x7f;
        if (usable) webkit_settings_set_user_agent(settings, o.user_agent.c_str());
        const char* applied = webkit_settings_get_user_agent(settings);
        // Read back because the engine may keep its own value silently: a mismatch, an unusable
        // value or no value at all fails the window.
        if (!usable || !applied || o.user_agent != applied) {
            // The view is still floating, not yet in a window: ref_sink takes that reference,
            // destroy tears the view down and unref drops it.
            gtk_widget_destroy(GTK_WIDGET(g_object_ref_sink(view)));
            g_object_unref(view);
            // Cleared so nothing later reaches the destroyed view; no window has been made yet.
            view_ = nullptr;
            return fail("the user agent is not a valid HTTP header value");
        }
    }
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission), this);
    // on_crash gets no data, so it cannot reach this object.
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_crash), nullptr);
    g_signal_connect(view, "motion-notify-event", G_CALLBACK(on_drag_motion), this);
    g_signal_connect(view, "button-release-event", G_CALLBACK(on_drag_release), this);

    auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    window_ = window;
    gtk_window_set_title(window, o.title.c_str());
    // This toolkit has no transparent title bar: the window manager always draws the title.
    if (o.title_follows_page) {
        g_signal_connect(view, "notify::title", G_CALLBACK(on_title), this);
        // Called once now so the window takes the view's current title at once, not only on the
        // next change.
        on_title(view, nullptr, this);
    }
    // Rounded to whole pixels: a width of 799.5 becomes 800.
    int width = static_cast<int>(std::lround(o.width));
    int height = static_cast<int>(std::lround(o.height));
    gtk_window_set_default_size(window, width, height);
    gtk_window_set_resizable(window, o.resizable);
    // A fixed-size window takes its size from its content.
    if (!o.resizable) gtk_widget_set_size_request(GTK_WIDGET(view), width, height);
    gtk_window_set_keep_above(window, o.always_on_top);
    // When both are set, keeping above wins and below is left off.
    gtk_window_set_keep_below(window, o.always_on_bottom && !o.always_on_top);
    if (o.fullscreen) gtk_window_fullscreen(window);
    // The setting lives on GTK's default settings, so it applies to every window of the process.
    if (o.theme == WindowOptions::Theme::Dark)
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE,
                     nullptr);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_state), this);
    g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), this);
    // The URI moves into the queued step, which loads it through view_ of the window it is given.
    when_set_up(
        [uri = std::move(uri)](WebWindow& w) { webkit_web_view_load_uri(w.view_, uri.c_str()); });
    // Decoding and scaling the icon, and handing it to the window manager, would slow the page's
    // first load; the window manager takes a later icon as well.
    app_.after_first_load([self = shared_from_this()] {
        // window_ is null once the window is destroyed; the captured pointer only keeps the object
        // itself alive.
        if (self->window_) set_window_icon(self->window_);
    });
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                         // Each finished load calls first_load_done; only the event kind is
                         // checked.
                         if (event == WEBKIT_LOAD_FINISHED)
                             static_cast<WebWindow*>(self)->app_.first_load_done();
                     }),
                     this);
    // Mapping is queued after the load step.
    if (o.visible) when_set_up([](WebWindow& w) { w.map(); });
    return {};
}

gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    // The handler may set prevent_close; returning TRUE stops GTK from destroying the window, and
    // a throwing handler is ignored, leaving the flag as it was set.
    WindowEvent event{WindowEvent::Kind::CloseRequested, self->shared_from_this()};
    try {
        self->app_.window_event(event);
    } catch (...) {
    }
    return event.prevent_close;
}

bool places_windows(GtkWidget* widget) {
    // Other displays give positioned false, so on_configure reports no moves there.
    return display_kind(gtk_widget_get_display(widget)) == DisplayKind::X11;
}

Placement WebWindow::current_placement() const {
    Placement p;
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    int width = 0, height = 0, x = 0, y = 0;
    gtk_window_get_size(window_, &width, &height);
    gtk_window_get_position(window_, &x, &y);
    p.width = width;
    p.height = height;
    // Position is multiplied by the scale, size is not: x 100 at scale 2 reports 200, while width
    // 800 stays 800.
    p.x = x * scale;
    p.y = y * scale;
    p.maximized = maximized_;
    p.fullscreen = fullscreen_;
    p.visible = gtk_widget_get_visible(GTK_WIDGET(window_));
    p.decorated = gtk_window_get_decorated(window_);
    p.positioned = places_windows(GTK_WIDGET(window_));
    return p;
}

Result<std::vector<Monitor>> WebWindow::monitors() {
    // The query holds a strong reference so the object outlives it; a destroyed window yields an
    // error instead of monitors.
    return ui_query([self = shared_from_this()]() -> Result<std::vector<Monitor>> {
        if (!self->window_) return fail("the window is gone");
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(self->window_));
        std::vector<Monitor> found;
        for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
            GdkMonitor* monitor = gdk_display_get_monitor(display, i);
            GdkRectangle area;
            gdk_monitor_get_geometry(monitor, &area);
            int scale = gdk_monitor_get_scale_factor(monitor);
            // Each monitor is scaled: a 1920 by 1080 area at scale 2 gives 3840 by 2160 with scale
            // 2.0.
            found.push_back({area.x * scale, area.y * scale, area.width * scale,
                             area.height * scale, double(scale)});
        }
        return found;
    });
}

gboolean WebWindow::on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    // Only a window on screen has a position of its own; before that it is our own request.
    if (!gtk_widget_get_mapped(GTK_WIDGET(self->window_))) return FALSE;
    Placement now = self->current_placement();
    if (!now.positioned) return FALSE;
    // Configure events also come for resizes; only a changed position makes a Moved event, and it
    // is remembered for the next comparison.
    if (now.x == self->last_x_ && now.y == self->last_y_) return FALSE;
    self->last_x_ = now.x;
    self->last_y_ = now.y;
    WindowEvent event{WindowEvent::Kind::Moved, self->shared_from_this()};
    event.x = now.x;
    event.y = now.y;
    try {
        self->app_.window_event(event);
    } catch (...) {
    }
    // FALSE lets GTK's own handling of the event go on.
    return FALSE;
}

gboolean WebWindow::on_key(GtkWidget*, GdkEventKey* e, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    // Ctrl+Q is the platform's quit command; it comes before the page sees the key.
    auto mods = e->state & gtk_accelerator_get_default_mod_mask();
    // The mask drops lock keys such as Caps Lock and Num Lock, and lowering the keyval accepts Q
    // as q; Ctrl+Shift+Q does not match, as Shift stays in the mask.
    if (mods == GDK_CONTROL_MASK && gdk_keyval_to_lower(e->keyval) == GDK_KEY_q) {
        self->app_.quit();
        // TRUE keeps the key from reaching the page.
        return TRUE;
    }
    return FALSE;
}

void WebWindow::on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    // Holds this object alive through the rest of the handler, whatever forget releases.
    auto keep = self->shared_from_this();
    // The engine may outlive the window for a moment; nothing of it may call back into us.
    if (self->view_) {
        g_signal_handlers_disconnect_by_data(self->view_, self);
        g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(self->view_),
                                             self);
    }
    // Nulled before the event, so handlers and queued callbacks see the window as gone.
    self->window_ = nullptr;
    self->view_ = nullptr;
    WindowEvent event{WindowEvent::Kind::Destroyed, keep};
    try {
        self->app_.window_event(event);
    } catch (...) {
    }
    // Called last, after the Destroyed event has been delivered.
    self->app_.forget(self->label_);
}

gboolean WebWindow::on_drag_motion(GtkWidget* view, GdkEventMotion* e, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    // Nothing happens unless a drag is armed and the window still exists.
    if (!self->drag_armed_ || !self->window_) return FALSE;
    // Button 1 is up: the drag attempt ends.
    if ((e->state & GDK_BUTTON1_MASK) == 0) {
        self->drag_armed_ = false;
        return FALSE;
    }
    // 8 stays unless the settings supply their own threshold.
    gint threshold = 8;
    g_object_get(gtk_widget_get_settings(view), "gtk-dnd-drag-threshold", &threshold, nullptr);
    const double dx = e->x_root - self->drag_x_;
    const double dy = e->y_root - self->drag_y_;
    // Starting at x 100 with a threshold of 8, a pointer at 105 is still inside; at 109 on either
    // axis the move begins.
    if (std::abs(dx) < threshold && std::abs(dy) < threshold) return FALSE;
    // Disarmed first, so motion during the window manager's move does not start it again.
    self->drag_armed_ = false;
    gtk_window_begin_move_drag(self->window_, 1, static_cast<gint>(e->x_root),
                               static_cast<gint>(e->y_root), e->time);
    // FALSE: the page still receives the motion.
    return FALSE;
}

Admission WebWindow::admission() const {
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    // A window with no view or no loaded URI is judged with an empty address.
    return admit(uri ? uri : "", label_, app_.context().grants);
}

gboolean WebWindow::on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    // Only notifications, and only for pages that may use the bridge.
    if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request) && self->admission().admitted)
        webkit_permission_request_allow(request);
    else
        webkit_permission_request_deny(request);
    // TRUE: the request is settled here and the engine's default handling is skipped.
    return TRUE;
}

}  // namespace wovo::shell::gtk
