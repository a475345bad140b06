#pragma once
// One native window with its web view, and the native end of its pages' bridge.
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <map>
#include <memory>
#include <string>

#include "app.h"
#include "wovo/shell/bridge.h"
#include "wovo/shell/runtime.h"
#include "wovo/shell/window.h"

namespace wovo::shell::gtk {

// A fresh random key for a window's bridge.
std::string random_key();

// Whether the window system lets a client read and set its windows' positions (X11 does, Wayland
// does not).
bool places_windows(GtkWidget* widget);

class WebWindow final : public shell::Window, public std::enable_shared_from_this<WebWindow> {
public:
    WebWindow(GtkApp& app, std::string label) : app_(app), label_(std::move(label)) {}

    const std::string& label() const override { return label_; }

    Status show() override {
        return ui([](WebWindow& w) { w.when_set_up([](WebWindow& v) { v.map(); }); });
    }
    Status hide() override {
        return ui([](WebWindow& w) { gtk_widget_hide(GTK_WIDGET(w.window_)); });
    }
    Status minimize() override {
        return ui([](WebWindow& w) { gtk_window_iconify(w.window_); });
    }
    Status set_focus() override {
        // Presenting maps the window: not before the setup step is over.
        return ui([](WebWindow& w) {
            w.when_set_up([](WebWindow& v) { gtk_window_present(v.window_); });
        });
    }
    Status set_fullscreen(bool on) override {
        return ui([on](WebWindow& w) {
            if (on)
                gtk_window_fullscreen(w.window_);
            else
                gtk_window_unfullscreen(w.window_);
        });
    }
    Result<bool> is_visible() override {
        return query(
            [](WebWindow& w) { return bool(gtk_widget_get_visible(GTK_WIDGET(w.window_))); });
    }
    Result<bool> is_fullscreen() override {
        return query([](WebWindow& w) { return w.fullscreen_; });
    }
    Result<Placement> placement() override {
        return ui_query([self = shared_from_this()]() -> Result<Placement> {
            if (!self->window_) return fail("the window is gone");
            return self->current_placement();
        });
    }
    Result<std::vector<Monitor>> monitors() override;
    Status set_decorated(bool on) override {
        return ui([on](WebWindow& w) { gtk_window_set_decorated(w.window_, on); });
    }
    Status set_size(double width, double height) override {
        return ui([width, height](WebWindow& w) {
            gtk_window_resize(w.window_, std::max(1, int(std::lround(width))),
                              std::max(1, int(std::lround(height))));
        });
    }
    Status set_position(int x, int y) override {
        return ui([x, y](WebWindow& w) {
            if (!places_windows(GTK_WIDGET(w.window_))) return;
            int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w.window_));
            gtk_window_move(w.window_, x / scale, y / scale);
        });
    }
    Status maximize() override {
        return ui([](WebWindow& w) { gtk_window_maximize(w.window_); });
    }
    // The move begins when the held pointer actually moves (see on_drag_motion): begun at the
    // press, the window manager would take the pointer and the page would never see a double
    // click.
    Status start_dragging() override {
        return ui([](WebWindow& w) {
            GdkSeat* seat =
                gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(w.window_)));
            gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &w.drag_x_, &w.drag_y_);
            w.drag_armed_ = true;
        });
    }
    Status eval(std::string script) override {
        return ui([script = std::move(script)](WebWindow& w) {
            webkit_web_view_evaluate_javascript(w.view_, script.c_str(), -1, nullptr, nullptr,
                                                nullptr, nullptr, nullptr);
        });
    }
    // Runs the listeners of `event` in the document `document`, if that document is still the
    // window's page and still admitted. UI thread.
    void deliver(const std::string& document, const std::string& event,
                 const std::string& payload_json);

    Status create(const WindowOptions& options, WebKitWebContext* context);
    void map() {
        // Shown means on screen: a minimized window comes back too. Mapping it afresh does that
        // without asking the window manager to activate it, as presenting would. Unmapping
        // remembers the minimized state, so the wish to map minimized is dropped after it.
        if (iconified_) {
            gtk_widget_hide(GTK_WIDGET(window_));
            gtk_window_deiconify(window_);
        }
        gtk_widget_show(GTK_WIDGET(window_));
    }
    // Whether the page the window shows now may use the bridge.
    Admission admission() const;
    WebKitWebView* view() const { return view_; }

    // A call whose bytes come as the body of `request`, a request to the bridge's upload
    // address from this window's view. UI thread.
    void receive_upload(WebKitURISchemeRequest* request);

private:
    template <class F>
    Status ui(F fn) {
        if (is_ui_thread()) {
            if (!window_) return fail("the window is gone");
            fn(*this);
            return {};
        }
        on_ui([self = shared_from_this(), fn = std::move(fn)] {
            if (self->window_) fn(*self);
        });
        return {};
    }
    template <class F>
    Result<bool> query(F fn) {
        return ui_query([self = shared_from_this(), fn]() -> Result<bool> {
            if (!self->window_) return fail("the window is gone");
            return fn(*self);
        });
    }

    // Runs `fn` now, or once the setup step is over (see GtkApp::run).
    template <class F>
    void when_set_up(F fn);

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_state(GtkWidget*, GdkEventWindowState* e, gpointer self) {
        static_cast<WebWindow*>(self)->fullscreen_ =
            (e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        static_cast<WebWindow*>(self)->maximized_ =
            (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
        static_cast<WebWindow*>(self)->iconified_ =
            (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        return FALSE;
    }
    static void on_title(WebKitWebView* view, GParamSpec*, gpointer self) {
        auto* w = static_cast<WebWindow*>(self);
        const gchar* title = webkit_web_view_get_title(view);
        const std::string& product = w->app_.context().product_name;
        gtk_window_set_title(w->window_, title && *title ? title : product.c_str());
    }
    static gboolean on_drag_motion(GtkWidget* view, GdkEventMotion* e, gpointer self);
    static gboolean on_drag_release(GtkWidget*, GdkEventButton*, gpointer self) {
        static_cast<WebWindow*>(self)->drag_armed_ = false;
        return FALSE;
    }
    static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
    static gboolean on_key(GtkWidget*, GdkEventKey* e, gpointer self);
    Placement current_placement() const;
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer self);
    static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer self);
    static void on_crash(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
        // Bring the page back rather than leave the window blank.
        if (reason == WEBKIT_WEB_PROCESS_CRASHED) webkit_web_view_reload(view);
    }

    void handle_message(JSCValue* value, WebKitScriptMessageReply* reply);
    // Hands an admitted call to its service or to the command table.
    void dispatch_invoke(const Admission& admitted, Invoke call);

    GtkApp& app_;
    std::string label_;
    // Calls whose bytes are still arriving in pieces, by the page's name for the call. UI thread.
    std::map<std::string, std::shared_ptr<ByteStream>> uploads_;
    std::string key_ = random_key();  // known only to the bridge script of this window's pages
    GtkWindow* window_ = nullptr;     // owned by GTK; cleared when destroyed
    WebKitWebView* view_ = nullptr;
    bool fullscreen_ = false;
    bool drag_armed_ = false;  // a page asked for a move while the button is down
    gint drag_x_ = 0, drag_y_ = 0;
    bool maximized_ = false;
    bool iconified_ = false;
    int last_x_ = 0;  // the outer position last reported as a move, physical pixels
    int last_y_ = 0;
};

// Runs `fn` now, or once the setup step is over (see GtkApp::run).
template <class F>
void WebWindow::when_set_up(F fn) {
    app_.when_set_up([self = shared_from_this(), fn = std::move(fn)] {
        if (self->window_) fn(*self);
    });
}

// Routes a request to the bridge's upload address to the window whose view made it; refuses it
// for any other view. UI thread.
void receive_upload(GtkApp& app, WebKitURISchemeRequest* request);

}  // namespace wovo::shell::gtk
