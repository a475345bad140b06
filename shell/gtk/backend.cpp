// GTK 3 / WebKitGTK backend of the shell: event loop, windows, the bridge's
// native end, the asset scheme and global shortcuts.
#include "wovo/shell/backend.h"

#include <gtk/gtk.h>
#include <keybinder.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "downloads.h"
#include "gobject_ptr.h"
#include "wovo/shell/bridge.h"
#include "wovo/shell/runtime.h"

namespace wovo::shell {
namespace {

using gtk::GPtr;

// Set by AppBuilder::run before anything else runs; on_ui_thread compares the calling thread
// against it, so this thread is the only one counted as the UI thread.
std::thread::id g_ui_thread;

// Every callback that GLib, GTK or keybinder calls into C++ goes through here, so an exception
// ends only the one step instead of crossing C frames.
void run_guarded(const std::function<void()>& fn) {
    try {
        fn();
    } catch (...) {
        // Nothing may unwind into GLib; the failed step is dropped.
    }
}

// GSource callback for post and post_after: runs the queued function once, and G_SOURCE_REMOVE
// makes the source fire no more. GLib then calls free_queued on the same pointer.
gboolean run_queued(gpointer data) {
    run_guarded(*static_cast<std::function<void()>*>(data));
    return G_SOURCE_REMOVE;
}

// Destroy notify paired with every heap std::function handed to GLib or keybinder; it runs when
// the source or binding goes away.
void free_queued(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// 32 hex digits, each taking the low 4 bits of one random_device draw, so 128 random bits. Each
// WebWindow draws its own key.
std::string random_key() {
    std::random_device rd;
    static constexpr char hex[] = "0123456789abcdef";
    std::string key;
    for (int i = 0; i < 32; ++i) key += hex[rd() & 15];
    return key;
}

// The search resumes after the inserted text, so a replacement that itself contains `from` is not
// scanned again. For example, replacing "@K@" with "x@K@" in "a@K@" yields "ax@K@" and stops.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (auto pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
    return text;
}

// "Alt+K" -> "<Alt>K"; empty when a part is not a known modifier or key.
std::string to_gtk_accelerator(std::string_view text) {
    // Transparent std::less<> lets find take the lowered string without building a key type. The
    // command-style names map to <Control> here.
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
    // For example, "Ctrl+Shift+K" splits into "Ctrl", "Shift" and "K", and yields
    // "<Control><Shift>K".
    std::string result;
    std::vector<std::string> parts;
    std::string current;
    for (char c : text) {
        // A '+' at the start or right after another '+' is kept as text. So "Ctrl++" splits into
        // "Ctrl" and "+", while "Ctrl+" ends with an empty part that is rejected below.
        if (c == '+' && !current.empty()) {
            parts.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    // The last part is pushed even when empty, so an empty input or a trailing '+' reaches the key
    // check with an empty key.
    parts.push_back(current);
    for (size_t i = 0; i < parts.size(); ++i) {
        std::string lower;
        for (char c : parts[i]) lower += static_cast<char>(g_ascii_tolower(c));
        // Every part but the last must be a modifier, matched case-insensitively. One unknown
        // modifier makes the whole accelerator empty.
        if (i + 1 < parts.size()) {
            auto m = modifiers.find(lower);
            if (m == modifiers.end()) return {};
            result += m->second;
            continue;
        }
        std::string key;
        // A named key uses its GDK spelling; otherwise the part is kept as typed, case included,
        // and GDK has to know it as a keyval name.
        if (auto k = keys.find(lower); k != keys.end())
            key = k->second;
        else
            key = parts[i];
        // An empty key or a name GDK cannot resolve yields the empty result that register_shortcut
        // reports as invalid.
        if (key.empty() || gdk_keyval_from_name(key.c_str()) == GDK_KEY_VoidSymbol) return {};
        result += key;
    }
    return result;
}

class GtkApp;
// Set once in AppBuilder::run and never deleted, so GLib callbacks holding the app as user data
// stay valid until the process ends.
GtkApp* g_app = nullptr;

// Every posted lambda holds a shared_ptr obtained through shared_from_this. So a WebWindow must be
// owned by a shared_ptr, as build_window does, before any of these methods are called.
class WebWindow final : public Window, public std::enable_shared_from_this<WebWindow> {
public:
    WebWindow(GtkApp& app, std::string label) : app_(app), label_(std::move(label)) {}

    const std::string& label() const override { return label_; }

    // Goes through when_set_up, so show() called during setup only maps the window once
    // GtkApp::run has finished setup.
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
        return ui([](WebWindow& w) { gtk_window_present(w.window_); });
    }
    Status set_fullscreen(bool on) override {
        return ui([on](WebWindow& w) {
            if (on)
                gtk_window_fullscreen(w.window_);
            else
                gtk_window_unfullscreen(w.window_);
        });
    }
    // The lambda's bool becomes the Result<bool> of query. It fails instead when the GTK window is
    // already destroyed.
    Result<bool> is_visible() override {
        return query(
            [](WebWindow& w) { return bool(gtk_widget_get_visible(GTK_WIDGET(w.window_))); });
    }
    // Reads the flag that on_state keeps up to date, not a GTK query.
    Result<bool> is_fullscreen() override {
        return query([](WebWindow& w) { return w.fullscreen_; });
    }
    // Starts a move drag with button 1 at the pointer's current position on the default seat,
    // stamped with the current event time.
    Status start_dragging() override {
        return ui([](WebWindow& w) {
            GdkSeat* seat =
                gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(w.window_)));
            gint x = 0, y = 0;
            gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
            gtk_window_begin_move_drag(w.window_, 1, x, y, gtk_get_current_event_time());
        });
    }
    // Fire-and-forget: no callback, so script errors and results are not reported back.
    Status eval(std::string script) override {
        return ui([script = std::move(script)](WebWindow& w) {
            webkit_web_view_evaluate_javascript(w.view_, script.c_str(), -1, nullptr, nullptr,
                                                nullptr, nullptr, nullptr);
        });
    }
    // Runs the listeners of `event` in the document `document`, if that document is still the
    // window's page and still admitted. UI thread.
    void deliver(const std::string& document, const std::string& event,
                 const std::string& payload_json) {
        assert(is_ui_thread());
        // Admission is checked again from the view's current address. A window that navigated to a
        // non-admitted page therefore receives no events, even ones emitted by calls made earlier.
        if (!view_ || !admission().admitted) return;
        // The page's bridge drops the call unless `document` is its own load's identity.
        auto script = "(function(b){b&&b.__dispatch(" + nlohmann::json(key_).dump() + "," +
                      nlohmann::json(document).dump() + "," + nlohmann::json(event).dump() + "," +
                      payload_json + ")})(window.__APP_BRIDGE__)";
        webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    }

    Status create(const WindowOptions& options, WebKitWebContext* context);
    void map() { gtk_widget_show(GTK_WIDGET(window_)); }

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
    // Records only the fullscreen bit of each state change. Returning FALSE lets GTK's other
    // handlers see the event too.
    static gboolean on_state(GtkWidget*, GdkEventWindowState* e, gpointer self) {
        static_cast<WebWindow*>(self)->fullscreen_ =
            (e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        return FALSE;
    }
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer self);
    static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer self);
    // Only a crash reloads; other termination reasons leave the view as it is.
    static void on_crash(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
        // Bring the page back rather than leave the window blank.
        if (reason == WEBKIT_WEB_PROCESS_CRASHED) webkit_web_view_reload(view);
    }

    void handle_message(JSCValue* value, WebKitScriptMessageReply* reply);
    Admission admission() const;

    GtkApp& app_;
    std::string label_;
    // Substituted into the injected bridge script and compared with the "k" member of every
    // message, so only code holding this key gets past handle_message.
    std::string key_ = random_key();
    GtkWindow* window_ = nullptr;  // owned by GTK; cleared when destroyed
    // Cleared in on_destroy together with window_; deliver and admission treat null as "no page".
    WebKitWebView* view_ = nullptr;
    bool fullscreen_ = false;
};

// One page load of a window, as the maker of a call.
class WebPage final : public Page {
public:
    WebPage(std::weak_ptr<WebWindow> window, std::string document)
        : window_(std::move(window)), document_(std::move(document)) {}

    // Callable from any thread: delivery is posted to the UI thread. The weak_ptr means a window
    // destroyed in between gets nothing.
    void emit(std::string event, std::string payload_json) override {
        on_ui([window = window_, document = document_, event = std::move(event),
               payload = std::move(payload_json)] {
            if (auto w = window.lock()) w->deliver(document, event, payload);
        });
    }

private:
    std::weak_ptr<WebWindow> window_;
    std::string document_;
};

// SHA-256 of a script as a content security policy source.
std::string script_hash_source(const std::string& script) {
    // A SHA-256 digest is 32 bytes, so its base64 text is 44 characters, giving "'sha256-" + 44
    // characters + "'" as a script-src source.
    auto* checksum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(checksum, reinterpret_cast<const guchar*>(script.data()),
                      static_cast<gssize>(script.size()));
    guint8 digest[32];
    gsize length = sizeof digest;
    g_checksum_get_digest(checksum, digest, &length);
    g_checksum_free(checksum);
    g_autofree gchar* encoded = g_base64_encode(digest, length);
    return std::string("'sha256-") + encoded + "'";
}

class GtkApp final : public App {
public:
    GtkApp(AppBuilder::Registrations reg, ShellContext context)
        : reg_(std::move(reg)), context_(std::move(context)) {}

    const ShellContext& context() const override { return context_; }

    // The label is checked before the window is built, and the window joins windows_ only after
    // create succeeds. A failed build leaves no entry and frees the WebWindow.
    Result<WindowHandle> build_window(WindowOptions options) override {
        assert(is_ui_thread());
        if (window(options.label)) return fail("a window labelled " + options.label + " exists");
        auto w = std::make_shared<WebWindow>(*this, options.label);
        if (auto status = w->create(options, web_context()); !status) return Err{status.error()};
        // windows_ is guarded because window() takes the lock and, unlike build_window, asserts no
        // thread.
        std::lock_guard lock(mutex_);
        windows_[options.label] = w;
        return WindowHandle(w);
    }

    WindowHandle window(std::string_view label) override {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(std::string(label));
        return it == windows_.end() ? nullptr : it->second;
    }

    Status register_shortcut(std::string_view accelerator, std::function<void()> handler) override {
        assert(is_ui_thread());
        auto accel = to_gtk_accelerator(accelerator);
        if (accel.empty()) return fail("invalid accelerator " + std::string(accelerator));
        // Handed to keybinder with free_queued as its destroy notify, so it is freed when the
        // binding is released.
        auto* fn = new std::function<void()>(std::move(handler));  // lives as long as the binding
        if (!keybinder_bind_full(
                accel.c_str(),
                [](const char*, void* data) {
                    run_guarded(*static_cast<std::function<void()>*>(data));
                },
                fn, free_queued)) {
            return fail("could not bind " + std::string(accelerator));
        }
        return {};
    }

    // Flushes stdio, then _exit skips atexit handlers and static destructors. The process ends
    // without tearing down GTK, the engine or g_app.
    [[noreturn]] void exit(int code) override {
        std::fflush(nullptr);
        _exit(code);
    }

    // Called from on_destroy. When the last window is erased, the main loop quits and run returns.
    void forget(const std::string& label) {
        std::lock_guard lock(mutex_);
        windows_.erase(label);
        if (windows_.empty()) gtk_main_quit();
    }

    void window_event(WindowEvent& event) {
        if (reg_.window_event) reg_.window_event(event);
    }

    // First service whose name matches gets the call; with no match the call is rejected, so it is
    // always answered.
    void dispatch(App& app, std::string service, Invoke call) {
        for (auto& s : reg_.services) {
            if (s->name() == service) return s->command(app, std::move(call));
        }
        call.reply.reject("plugin " + service + " not found");
    }

    // With no invoke handler registered, every plain command is rejected by name.
    void invoke(Invoke call) {
        if (reg_.invoke_handler)
            reg_.invoke_handler(*this, std::move(call));
        else
            call.reply.reject("command " + call.command + " not found");
    }

    // Order matters: services are initialised before setup can use them, and loads and mapping
    // queued during setup run only after setup returns. gtk_main then blocks until forget quits
    // the loop.
    Result<int> run() {
        for (auto& s : reg_.services) s->init(*this);
        if (reg_.setup) reg_.setup(*this);
        // Pages start loading, and windows appear, once setup has succeeded: a fatal stop in
        // setup then shows no window and leaves no engine processes behind to write into our
        // standard error.
        setup_done_ = true;
        // Queued steps run in the order they were queued, so each window's page load starts before
        // that same window is mapped.
        for (auto& load : pending_loads_) load();
        pending_loads_.clear();
        gtk_main();
        backend::mark_ui_ended();
        return 0;
    }

    // Runs `load` now, or once the setup step is over.
    void when_set_up(std::function<void()> load) {
        // After setup, steps run immediately; before it, they wait in pending_loads_.
        if (setup_done_)
            load();
        else
            pending_loads_.push_back(std::move(load));
    }

    // Built on first use, so only when the first window is created.
    WebKitWebContext* web_context();

    // The policy header of asset responses; empty for none.
    const std::string& csp_header() const { return csp_header_; }
    // Does nothing when the context has no policy. Otherwise each call replaces the header with
    // one built from the given hashes; create calls it with that window's injected scripts.
    void set_script_hashes(const std::vector<std::string>& hashes) {
        if (context_.csp) csp_header_ = csp_with_script_hashes(*context_.csp, hashes);
    }

private:
    std::string csp_header_;
    AppBuilder::Registrations reg_;
    ShellContext context_;
    std::mutex mutex_;
    // Holds the strong reference that keeps each window alive while GTK shows it; on_destroy
    // removes it through forget.
    std::map<std::string, std::shared_ptr<WebWindow>> windows_;
    WebKitWebContext* web_context_ = nullptr;
    bool setup_done_ = false;
    std::vector<std::function<void()>> pending_loads_;
};

// The application's own files, served under its own scheme to local pages.
void serve_asset_or_throw(WebKitURISchemeRequest* request, const std::string& csp) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    // "/" and "/docs/" become "index.html" and "docs/index.html" once leading slashes are
    // stripped, so they are looked up as "dist/index.html" and "dist/docs/index.html".
    if (path.empty() || path.back() == '/') path += "index.html";
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    auto data = embedded_file("dist/" + path);
    GBytes* bytes;
    std::string type;
    int status = 200;
    if (data) {
        gboolean uncertain = FALSE;
        // The content type is guessed from both the file name and its bytes. When no MIME type can
        // be derived, the fallback is application/octet-stream.
        g_autofree gchar* guessed = g_content_type_guess(
            path.c_str(), reinterpret_cast<const guchar*>(data->data()), data->size(), &uncertain);
        g_autofree gchar* mime = g_content_type_get_mime_type(guessed);
        type = mime ? mime : "application/octet-stream";
        // `data` is a local std::optional, so its bytes are copied; the static 404 page is wrapped
        // without a copy.
        bytes = g_bytes_new(data->data(), data->size());
    } else {
        static constexpr std::string_view page =
            "<!DOCTYPE html><html><head><title>404 Not Found</title></head>"
            "<body><h1>404 Not Found</h1></body></html>";
        status = 404;
        type = "text/html";
        bytes = g_bytes_new_static(page.data(), page.size());
    }
    // The memory stream takes its own reference to the bytes, which is why the local reference can
    // be dropped right after the response is built.
    GPtr<GInputStream> stream =
        GPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
    auto response = GPtr<WebKitURISchemeResponse>::adopt(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes))));
    g_bytes_unref(bytes);
    // A reason phrase is set only for the 404 case; 200 keeps the default.
    webkit_uri_scheme_response_set_status(response.get(), status,
                                          status == 200 ? nullptr : "Not Found");
    webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
    // Only the asset scheme carries the policy header, and only when set_script_hashes produced
    // one.
    if (!csp.empty()) {
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
        webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
    }
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// C callback registered in web_context. Any std::exception becomes a failed request, so WebKit
// still gets exactly one finish call.
void serve_asset(WebKitURISchemeRequest* request, gpointer app) {
    try {
        serve_asset_or_throw(request, static_cast<GtkApp*>(app)->csp_header());
    } catch (const std::exception& e) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, e.what());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
    }
}

// Sets up the shared default context once: the asset scheme, served by serve_asset with this app
// as user data, is marked secure and CORS-enabled, web processes are sandboxed, and TLS
// certificate errors fail the load.
WebKitWebContext* GtkApp::web_context() {
    if (web_context_) return web_context_;
    web_context_ = webkit_web_context_get_default();
    webkit_web_context_set_sandbox_enabled(web_context_, TRUE);
    webkit_web_context_register_uri_scheme(web_context_, std::string(kAssetScheme).c_str(),
                                           serve_asset, this, nullptr);
    auto* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security,
                                                          std::string(kAssetScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                                std::string(kAssetScheme).c_str());
    webkit_website_data_manager_set_tls_errors_policy(
        webkit_web_context_get_website_data_manager(web_context_), WEBKIT_TLS_ERRORS_POLICY_FAIL);
    gtk::route_engine_downloads(web_context_, *this, reg_.engine_download);
    return web_context_;
}

Status WebWindow::create(const WindowOptions& o, WebKitWebContext* context) {
    // An address that does not resolve is still loaded as given: a load that fails shows the
    // engine's error page, it does not stop the window from being built.
    g_autofree gchar* resolved = g_uri_resolve_relative(std::string(kAssetOrigin).c_str(),
                                                        o.url.c_str(), G_URI_FLAGS_NONE, nullptr);
    std::string uri = resolved ? resolved : o.url;

    // One content manager per window, so the injected scripts and the message handler belong to
    // this view alone.
    auto content = GPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    auto add_script = [&](const std::string& source) {
        // Scripts go into the top frame only and run before the page's own scripts.
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content.get(), script);
        webkit_user_script_unref(script);
    };
    // Hashes of every injected script, so a script-src policy on asset pages still lets them run.
    std::vector<std::string> hashes;
    for (const auto& source : o.page_scripts) {
        add_script(source);
        hashes.push_back(script_hash_source(source));
    }
    if (app_.context().global_bridge) {
        auto bridge = embedded_file("scripts/bridge.js");
        if (!bridge) return fail("the bridge script is missing from the executable");
        // Each window's bridge carries that window's own key in place of the placeholder.
        auto source = replace_all(*bridge, "@BRIDGE_KEY@", key_);
        add_script(source);
        hashes.push_back(script_hash_source(source));
        // The handler's name "wovo" must match the signal detail below. The nullptr selects the
        // default script world.
        webkit_user_content_manager_register_script_message_handler_with_reply(content.get(),
                                                                               "wovo", nullptr);
        // The raw this pointer is user data; on_destroy disconnects it before the WebWindow can be
        // released.
        g_signal_connect(content.get(), "script-message-with-reply-received::wovo",
                         G_CALLBACK(on_message), this);
    }
    app_.set_script_hashes(hashes);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content.get(), nullptr));
    view_ = view;
    gtk::watch_view_downloads(view, o.label);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    if (!o.user_agent.empty()) {
        // The engine silently keeps its own user agent when it refuses ours as a header value.
        bool usable = true;
        // Bytes below 0x20 and DEL make the value unusable; bytes from 0x80 upward pass this
        // check.
        for (unsigned char c : o.user_agent) usable = usable && c >= 0x20 && c != 0x7f;
        if (usable) webkit_settings_set_user_agent(settings, o.user_agent.c_str());
        const char* applied = webkit_settings_get_user_agent(settings);
        // Comparing with what the engine actually kept catches values it refused without reporting
        // it.
        if (!usable || !applied || o.user_agent != applied) {
            // The view is still floating and has no container, so it is sunk to take ownership,
            // destroyed, then released; window_ does not exist yet at this point.
            gtk_widget_destroy(GTK_WIDGET(g_object_ref_sink(view)));
            g_object_unref(view);
            view_ = nullptr;
            return fail("the user agent is not a valid HTTP header value");
        }
    }
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_crash), nullptr);

    auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    window_ = window;
    gtk_window_set_title(window, o.title.c_str());
    // Rounded to the nearest pixel, so 799.6 becomes 800.
    int width = static_cast<int>(std::lround(o.width));
    int height = static_cast<int>(std::lround(o.height));
    gtk_window_set_default_size(window, width, height);
    gtk_window_set_resizable(window, o.resizable);
    // A fixed-size window takes its size from its content.
    if (!o.resizable) gtk_widget_set_size_request(GTK_WIDGET(view), width, height);
    gtk_window_set_keep_above(window, o.always_on_top);
    // When both flags are set, always_on_top wins and keep-below stays off.
    gtk_window_set_keep_below(window, o.always_on_bottom && !o.always_on_top);
    if (o.fullscreen) gtk_window_fullscreen(window);
    // This is the process-wide GTK setting, so it affects every window of the application.
    if (o.theme == WindowOptions::Theme::Dark)
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE,
                     nullptr);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_state), this);
    // The page loads only after setup. When the window is destroyed first, the load is skipped.
    when_set_up(
        [uri = std::move(uri)](WebWindow& w) { webkit_web_view_load_uri(w.view_, uri.c_str()); });
    // Mapped after the load has been started, since both steps go through the same queue.
    if (o.visible) when_set_up([](WebWindow& w) { w.map(); });
    return {};
}

template <class F>
void WebWindow::when_set_up(F fn) {
    // The shared_ptr keeps the window alive until the step runs; window_ is checked because the
    // window may be destroyed before setup ends.
    app_.when_set_up([self = shared_from_this(), fn = std::move(fn)] {
        if (self->window_) fn(*self);
    });
}

gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    WindowEvent event{WindowEvent::Kind::CloseRequested, self->shared_from_this()};
    try {
        self->app_.window_event(event);
    } catch (...) {
    }
    // TRUE stops GTK from destroying the window. A handler that throws leaves whatever
    // prevent_close it had set by then.
    return event.prevent_close;
}

void WebWindow::on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    // forget drops the map's reference, which may be the last one; `keep` and the event hold the
    // window until this function returns.
    auto keep = self->shared_from_this();
    // The engine may outlive the window for a moment; nothing of it may call back into us.
    if (self->view_) {
        g_signal_handlers_disconnect_by_data(self->view_, self);
        g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(self->view_),
                                             self);
    }
    // With window_ cleared, queued ui() and when_set_up steps turn into no-ops.
    self->window_ = nullptr;
    self->view_ = nullptr;
    WindowEvent event{WindowEvent::Kind::Destroyed, keep};
    try {
        self->app_.window_event(event);
    } catch (...) {
    }
    self->app_.forget(self->label_);
}

Admission WebWindow::admission() const {
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    // A view with no address yet is judged as the empty address.
    return admit(uri ? uri : "", label_, app_.context().grants);
}

gboolean WebWindow::on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    // Only notifications, and only for pages that may use the bridge.
    if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request) && self->admission().admitted)
        webkit_permission_request_allow(request);
    else
        webkit_permission_request_deny(request);
    // TRUE tells WebKit the request was decided here, so its default handling does not run.
    return TRUE;
}

std::string js_string(JSCValue* object, const char* name) {
    auto value = GPtr<JSCValue>::adopt(jsc_value_object_get_property(object, name));
    // A missing or non-string property gives "", which can never equal a 32-digit key.
    if (!value || !jsc_value_is_string(value.get())) return {};
    g_autofree gchar* text = jsc_value_to_string(value.get());
    return text ? text : "";
}

// A string property with its full length, NUL bytes included; nullopt when it is not a string.
std::optional<std::string> js_string_bytes(JSCValue* object, const char* name) {
    auto value = GPtr<JSCValue>::adopt(jsc_value_object_get_property(object, name));
    if (!value || !jsc_value_is_string(value.get())) return std::nullopt;
    GBytes* bytes = jsc_value_to_string_as_bytes(value.get());
    if (!bytes) return std::nullopt;
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // Built from pointer and size, so embedded NUL bytes stay in the text instead of cutting it
    // short.
    std::string text(data ? data : "", data ? size : 0);
    g_bytes_unref(bytes);
    return text;
}

// The engine's own UTF-8 copy of a string property, without a further copy.
Text js_text(JSCValue* object, const char* name) {
    auto value = GPtr<JSCValue>::adopt(jsc_value_object_get_property(object, name));
    if (!value || !jsc_value_is_string(value.get())) return {};
    gchar* text = jsc_value_to_string(value.get());
    if (!text) return {};
    // The Text shares ownership of the engine's buffer, and g_free releases it when the last
    // holder goes.
    std::shared_ptr<const void> owner(text, g_free);
    return Text(std::move(owner), text);
}

// Keeps the page's reply object until the answer is given on the UI thread.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    // Extra references keep the reply and its JS context alive while a command runs on another
    // thread.
    PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    ~PendingReply() {
        // The last copy of a reply may die on a worker; GObjects are released on the UI thread.
        auto* r = reply;
        auto* c = context;
        on_ui([r, c] {
            webkit_script_message_reply_unref(r);
            g_object_unref(c);
        });
    }
    void answer(bool ok, const std::string& value) {
        // On success the value is spliced in raw and must be JSON; errors are quoted. answer(true,
        // "42") gives {"ok":true,"v":42}, and answer(false, "no") gives {"ok":false,"v":"no"}.
        std::string envelope = std::string("{\"ok\":") + (ok ? "true" : "false") +
                               ",\"v\":" + (ok ? value : nlohmann::json(value).dump()) + "}";
        auto js = GPtr<JSCValue>::adopt(jsc_value_new_from_json(context, envelope.c_str()));
        // A success value that is not JSON is our own fault; the page must not take it for one.
        if (!js)
            js = GPtr<JSCValue>::adopt(jsc_value_new_from_json(
                context, "{\"ok\":false,\"v\":\"internal error: malformed reply\"}"));
        webkit_script_message_reply_return_value(reply, js.get());
    }
};

Reply make_reply(WebKitScriptMessageReply* reply, JSCValue* value) {
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    // Copies of the Reply share one PendingReply. Resolving from any thread posts the answer to
    // the UI thread, where the JSC objects may be used.
    return Reply([pending](bool ok, std::string v) {
        on_ui([pending, ok, v = std::move(v)] { pending->answer(ok, v); });
    });
}

gboolean WebWindow::on_message(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    try {
        self->handle_message(value, reply);
    } catch (...) {
        webkit_script_message_reply_return_error_message(reply, "internal error");
    }
    // TRUE tells WebKit the reply object will be answered, here or later through PendingReply.
    return TRUE;
}

void WebWindow::handle_message(JSCValue* value, WebKitScriptMessageReply* raw_reply) {
    Reply reply = make_reply(raw_reply, value);
    // Frames reach the message handler too, but only the top page's bridge knows the key.
    if (!jsc_value_is_object(value) || js_string(value, "k") != key_) {
        reply.reject("Not allowed: this page may not call native commands");
        return;
    }
    Admission admitted = admission();
    if (!admitted.admitted) {
        reply.reject("Not allowed: this page may not call native commands");
        return;
    }
    // A message carries t (kind), c (command), d (document identity), a (argument) and k (key).
    std::string type = js_string(value, "t");
    std::string command = js_string(value, "c");
    if (type == "invoke") {
        // The document identity lets events emitted for this call reach only the same page load.
        auto page = std::make_shared<WebPage>(weak_from_this(), js_string(value, "d"));
        Invoke call{command, js_text(value, "a"), shared_from_this(), std::move(page), reply};
        std::string service, name;
        // A command naming a service needs that service allowed by the admission's scope. The
        // service receives the command without its service part.
        if (split_service_command(command, service, name)) {
            if (!service_allowed(admitted, service))
                return reply.reject("Not allowed by the scope");
            call.command = name;
            return app_.dispatch(app_, service, std::move(call));
        }
        return app_.invoke(std::move(call));
    }
    // Applies to external and window operations only; invoke calls were handled above.
    if (!admitted.own_page && !admitted.grant->bridge_api)
        return reply.reject("Not allowed: the bridge API is not enabled for this page");
    if (type == "external") {
        // Read with its full length, so a NUL inside the address stays in the text that
        // external_url checks.
        auto url = external_url(js_string_bytes(value, "c").value_or(""));
        if (!url)
            return reply.reject(
                "Not allowed: only http, https, mailto and tel addresses open externally");
        // Heap copy passed through the C async callback, which takes it back into a unique_ptr and
        // frees it after answering.
        auto* holder = new Reply(reply);
        g_app_info_launch_default_for_uri_async(
            url->c_str(), nullptr, nullptr,
            [](GObject*, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Reply> r(static_cast<Reply*>(data));
                GError* error = nullptr;
                if (g_app_info_launch_default_for_uri_finish(result, &error)) {
                    r->resolve();
                } else {
                    r->reject(error->message);
                    g_error_free(error);
                }
            },
            holder);
        return;
    }
    if (type == "window") {
        if (command == "startDragging") {
            (void)start_dragging();
            return reply.resolve();
        }
        // The result is JSON text, "true" or "false", taken from the flag on_state keeps.
        if (command == "isFullscreen") return reply.resolve(fullscreen_ ? "true" : "false");
        if (command == "setFullscreen") {
            (void)set_fullscreen(js_string(value, "a") == "true");
            return reply.resolve();
        }
    }
    // Unknown kinds and unknown window commands both end here, so every message gets an answer.
    reply.reject("unknown bridge operation " + type + " " + command);
}

void post(std::function<void()> fn) {
    // Idle source at default priority: the function runs once on the main loop, then free_queued
    // deletes it.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_queued, new std::function<void()>(std::move(fn)),
                    free_queued);
}

void post_after(unsigned milliseconds, std::function<void()> fn) {
    // The same as post, but it fires once after the given delay.
    g_timeout_add_full(G_PRIORITY_DEFAULT, milliseconds, run_queued,
                       new std::function<void()>(std::move(fn)), free_queued);
}

bool on_ui_thread() { return std::this_thread::get_id() == g_ui_thread; }

}  // namespace

Result<int> AppBuilder::run(ShellContext context) && {
    // Recorded before install, so on_ui_thread gives the right answer from the first posted step
    // on.
    g_ui_thread = std::this_thread::get_id();
    backend::install({post, post_after, on_ui_thread});
    g_set_prgname(context.identifier.c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        // The error names the DISPLAY value when it is set and non-empty; otherwise it says
        // DISPLAY is unset.
        return fail(display && *display ? std::string("cannot open display ") + display
                                        : std::string("no display (DISPLAY is not set)"));
    }
    // Initialised after GTK, and before run lets any service or setup register a shortcut.
    keybinder_init();
    // The application lives until the process ends; handlers may refer to it until then.
    g_app = new GtkApp(std::move(reg_), std::move(context));
    return g_app->run();
}

std::optional<std::string> embedded_file(std::string_view name) {
    std::string path = "/wovo/" + std::string(name);
    // Looks the name up under "/wovo/" among the registered GResources; a missing resource gives
    // nullopt, and the data is copied before the bytes are released.
    GBytes* bytes = g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!bytes) return std::nullopt;
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string text(data, size);
    g_bytes_unref(bytes);
    return text;
}

}  // namespace wovo::shell
