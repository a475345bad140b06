#include "app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "assets.h"
#include "backend.h"
#include "desktop.h"
#include "downloads.h"
#include "gl_probe.h"
#include "instance.h"
#include "loop.h"
#include "tray.h"
#include "window.h"
#include "wovo/base/curl_loader.h"
#include "wovo/shell/runtime.h"

namespace wovo::shell {
namespace gtk {
namespace {

// The engine keeps cookies in memory only, unless told where to store them: without a store every
// login is gone at the next start. They go next to the page's other storage (the per-identifier
// folder), so two applications never share them; session cookies are never written.
void keep_cookies(WebKitWebsiteDataManager* data) {
    const gchar* base = webkit_website_data_manager_get_base_data_directory(data);
    g_autofree gchar* fallback =
        base ? nullptr : g_build_filename(g_get_user_data_dir(), g_get_prgname(), nullptr);
    const gchar* dir = base ? base : fallback;
    // Without the folder the store cannot be opened; cookies then last as long as the process.
    if (g_mkdir_with_parents(dir, 0700) != 0) return;
    g_autofree gchar* file = g_build_filename(dir, "cookies.sqlite", nullptr);
    webkit_cookie_manager_set_persistent_storage(
        webkit_website_data_manager_get_cookie_manager(data), file,
        WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
}

// A WebDriver session drives the window the application already has: the client then sees the
// wrapped site exactly as a user does.
// Ending the session closes its window, which for this one-window application ends the run.
WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self) {
    WebKitWebView* view = static_cast<GtkApp*>(self)->first_view();
    const guint close = g_signal_lookup("close", WEBKIT_TYPE_WEB_VIEW);
    if (view &&
        !g_signal_handler_find(view, GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA),
                               close, 0, nullptr, nullptr, self))
        g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer app) {
                             static_cast<GtkApp*>(app)->quit();
                         }),
                         self);
    return view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    auto* app = static_cast<GtkApp*>(self);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, app->context().product_name.c_str());
    unsigned version[3] = {0, 0, 0};
    std::sscanf(app->context().version.c_str(), "%u.%u.%u", &version[0], &version[1], &version[2]);
    webkit_application_info_set_version(info, version[0], version[1], version[2]);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), self);
}

}  // namespace

WebKitWebView* GtkApp::first_view() {
    std::lock_guard lock(mutex_);
    return windows_.empty() ? nullptr : windows_.begin()->second->view();
}

Result<WindowHandle> GtkApp::build_window(WindowOptions options) {
    assert(is_ui_thread());
    if (window(options.label)) return fail("a window labelled " + options.label + " exists");
    auto w = std::make_shared<WebWindow>(*this, options.label);
    if (auto status = w->create(options, web_context()); !status) return Err{status.error()};
    {
        std::lock_guard lock(mutex_);
        windows_[options.label] = w;
    }
    for (auto& s : reg_.services) s->window_created(*this, w);
    return WindowHandle(w);
}

WindowHandle GtkApp::window(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return nullptr;
    return it->second;
}

std::shared_ptr<WebWindow> GtkApp::window_with_view(WebKitWebView* view) {
    std::lock_guard lock(mutex_);
    for (auto& [label, window] : windows_) {
        if (view && window->view() == view) return window;
    }
    return nullptr;
}

Result<int> GtkApp::run() {
    // Made first, the tray costs the page nothing: most of its cost is the toolkit's theme,
    // which the engine's start would otherwise load.
    if (reg_.tray) create_tray(*this, *reg_.tray, reg_.tray_handler);
    // A session's end, a kill and a terminal's hang-up end the loop like a quit, so the exit
    // work below still runs; handled in the loop, where anything may be done.
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        g_unix_signal_add(
            signal,
            [](gpointer self) -> gboolean {
                static_cast<GtkApp*>(self)->quit();
                return G_SOURCE_CONTINUE;
            },
            this);
    }
    for (auto& s : reg_.services) s->init(*this);
    if (reg_.setup) reg_.setup(*this);
    // Pages start loading, and windows appear, once setup has succeeded: a fatal stop in
    // setup then shows no window and leaves no engine processes behind to write into our
    // standard error.
    setup_done_ = true;
    for (auto& load : pending_loads_) load();
    pending_loads_.clear();
    // Opened here, not at start, libcurl costs the first page nothing; on a worker, so that
    // neither this loop nor a later download or bridge call waits for it.
    after_first_load([] { spawn(preload_curl); });
    // What waits for the first page load waits a second at most.
    g_timeout_add(
        1000,
        [](gpointer self) -> gboolean {
            static_cast<GtkApp*>(self)->first_load_done();
            return G_SOURCE_REMOVE;
        },
        this);
    gtk_main();
    for (auto& s : reg_.services) run_guarded([&] { s->exiting(*this); });
    backend::mark_ui_ended();
    // Workers and the engine may still be busy: the process ends here, as after the tray's Quit.
    exit(0);
}

void GtkApp::after_first_load(std::function<void()> work) {
    assert(is_ui_thread());
    if (!first_load_done_) {
        after_first_load_.push_back(std::move(work));
        return;
    }
    // Not inside the engine's signal that ended the load.
    g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer data) -> gboolean {
            run_guarded(*static_cast<std::function<void()>*>(data));
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)), free_function);
}

void GtkApp::first_load_done() {
    if (first_load_done_) return;
    first_load_done_ = true;
    for (auto& work : after_first_load_) after_first_load(std::move(work));
    after_first_load_.clear();
}

WebKitWebContext* GtkApp::web_context() {
    if (web_context_) return web_context_;
    // An automated run shares no web data with the user's: it keeps all of it in memory.
    web_context_ =
        context_.automation ? webkit_web_context_new_ephemeral() : webkit_web_context_get_default();
    webkit_web_context_set_sandbox_enabled(web_context_, TRUE);
    serve_assets(web_context_, *this);
    WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(web_context_);
    webkit_website_data_manager_set_tls_errors_policy(data, WEBKIT_TLS_ERRORS_POLICY_FAIL);
    if (context_.automation) {
        webkit_web_context_set_automation_allowed(web_context_, TRUE);
        g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started),
                         this);
    } else {
        keep_cookies(data);
    }
    route_engine_downloads(web_context_, *this, reg_.engine_download);
    return web_context_;
}

}  // namespace gtk

Result<int> AppBuilder::run(ShellContext context) && {
    gtk::install_ui_loop();
    g_set_prgname(context.identifier.c_str());
    // Before the display is opened: a later launch only passes its request on, and needs none.
    // Requests reach the application once its loop runs, by which time it exists.
    static gtk::GtkApp* running = nullptr;
    if (!context.automation) {
        auto claim =
            gtk::claim_instance(context.identifier, context.relaunch,
                                [handler = std::move(reg_.relaunch)](Relaunch request) {
                                    if (running && handler)
                                        gtk::run_guarded([&] { handler(*running, request); });
                                });
        if (claim == gtk::Claim::HandedOver) return 0;
    }
    if (!gtk_init_check(nullptr, nullptr))
        return fail(no_display_reason(std::getenv("GDK_BACKEND"), std::getenv("WAYLAND_DISPLAY"),
                                      std::getenv("DISPLAY"), std::getenv("XDG_RUNTIME_DIR")));
    auto compositing = decide_compositing(std::getenv("WOVO_COMPOSITING"),
                                          std::getenv("LIBGL_ALWAYS_SOFTWARE"), gtk::gl_renderer);
    if (!compositing) return fail(compositing.error());
    // The application lives until the process ends; handlers may refer to it until then.
    auto* app = new gtk::GtkApp(std::move(reg_), std::move(context), *compositing);
    running = app;
    return app->run();
}

std::optional<std::string> embedded_file(std::string_view name) {
    std::string path = "/wovo/" + std::string(name);
    GBytes* bytes = g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!bytes) return std::nullopt;
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string text(data, size);
    g_bytes_unref(bytes);
    return text;
}

}  // namespace wovo::shell
