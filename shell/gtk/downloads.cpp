// Downloads the engine starts by itself go where the application's sink says. WebKit's own choice
// (a real name in the user's folder, replaced or deleted when the download fails) is never used:
// decide-destination is always handled, and allow-overwrite stays off.
#include "downloads.h"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "wovo/shell/runtime.h"

namespace wovo::shell::gtk {
namespace {

constexpr char kTrackedKey[] = "wovo-engine-download";
constexpr char kWindowLabelKey[] = "wovo-window-label";
constexpr char kHandedOverKey[] = "wovo-handed-over";

using HandedOver = std::multiset<std::string>;

HandedOver* handed_over(WebKitWebView* view) {
    return view != nullptr
               ? static_cast<HandedOver*>(g_object_get_data(G_OBJECT(view), kHandedOverKey))
               : nullptr;
}

bool in_page_data(const std::string& uri) {
    return uri.rfind("blob:", 0) == 0 || uri.rfind("data:", 0) == 0;
}

// Takes `uri` off the view's handed-over list; true when it was there.
bool take_handed_over(WebKitWebView* view, const char* uri) {
    HandedOver* set = handed_over(view);
    if (set == nullptr || uri == nullptr) return false;
    auto found = set->find(uri);
    if (found == set->end()) return false;
    set->erase(found);
    return true;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    // Object URLs die with their document; a data: URL of the old page is no promise any more.
    if (event != WEBKIT_LOAD_COMMITTED) return;
    if (HandedOver* set = handed_over(view)) set->clear();
}

struct Route {
    App& app;
    const EngineDownloadHandler& handler;
};

// UI thread only.
struct Tracked {
    std::shared_ptr<EngineDownloadSink> sink;
    bool concluded = false;
};

std::shared_ptr<Tracked> tracked(WebKitDownload* download) {
    auto* holder =
        static_cast<std::shared_ptr<Tracked>*>(g_object_get_data(G_OBJECT(download), kTrackedKey));
    return holder != nullptr ? *holder : nullptr;
}

// Tells the sink once; later signals of the same download are ignored.
void conclude(Tracked& t, std::optional<std::string> error) {
    if (t.concluded) return;
    t.concluded = true;
    if (!t.sink) return;
    try {
        if (error)
            t.sink->failed(std::move(*error));
        else
            t.sink->finished();
    } catch (...) {
    }
}

void refuse(WebKitDownload* download, Tracked* t, std::string error) {
    // Concluded first: the cancellation's own "failed" is then ignored.
    if (t != nullptr) conclude(*t, std::move(error));
    webkit_download_cancel(download);
}

// A reference that is given back on the UI thread, wherever its last holder lets go.
std::shared_ptr<WebKitDownload> keep(WebKitDownload* download) {
    return std::shared_ptr<WebKitDownload>(
        WEBKIT_DOWNLOAD(g_object_ref(download)),
        [](WebKitDownload* d) { on_ui([d] { g_object_unref(d); }); });
}

gboolean on_decide_destination(WebKitDownload* download, const gchar* suggested, gpointer) {
    auto t = tracked(download);
    try {
        if (!t || !t->sink || t->concluded) {
            refuse(download, t.get(), "the download has no destination");
            return TRUE;
        }
        // Answered later: WebKit waits (without choosing) until the destination is set.
        t->sink->destination(suggested != nullptr ? suggested : "", [t, download = keep(download)](
                                                                        Result<std::string> path) {
            on_ui([t, download, path = std::move(path)] {
                if (t->concluded) return;
                if (!path)
                    refuse(download.get(), t.get(), path.error());
                else
                    webkit_download_set_destination(download.get(), path->c_str());
            });
        });
    } catch (const std::exception& e) {
        refuse(download, t.get(), e.what());
    } catch (...) {
        refuse(download, t.get(), "the download could not start");
    }
    return TRUE;
}

void on_failed(WebKitDownload* download, GError* error, gpointer) {
    try {
        if (auto t = tracked(download)) {
            conclude(*t, error != nullptr && error->message != nullptr ? error->message
                                                                       : "the download failed");
        }
    } catch (...) {
    }
}

// WebKit reports a body that an HTTP/1.0 server cut short by closing the connection as complete.
bool cut_short(WebKitDownload* download) {
    WebKitURIResponse* response = webkit_download_get_response(download);
    if (response == nullptr) return false;
    const guint64 expected = webkit_uri_response_get_content_length(response);
    if (expected == 0) return false;  // unknown
    // A coded body arrives decoded, at another length.
    SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
    const char* coding =
        headers != nullptr ? soup_message_headers_get_one(headers, "Content-Encoding") : nullptr;
    if (coding != nullptr && g_ascii_strcasecmp(coding, "identity") != 0) return false;
    return webkit_download_get_received_data_length(download) < expected;
}

// Also follows "failed", which has concluded by then.
void on_finished(WebKitDownload* download, gpointer) {
    try {
        if (auto t = tracked(download)) {
            if (cut_short(download))
                conclude(*t, "the connection closed before the whole file arrived");
            else
                conclude(*t, std::nullopt);
        }
    } catch (...) {
    }
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (webkit_response_policy_decision_is_mime_type_supported(response_decision)) return FALSE;
    // Only a file the server meant to give: not an error page, not "no content".
    const guint status = webkit_uri_response_get_status_code(
        webkit_response_policy_decision_get_response(response_decision));
    if (status < 200 || status > 299 || status == 204 || status == 205) return FALSE;
    webkit_policy_decision_download(decision);
    return TRUE;
}

WindowHandle window_of(App& app, WebKitWebView* view) {
    if (view == nullptr) return nullptr;
    const auto* label =
        static_cast<const char*>(g_object_get_data(G_OBJECT(view), kWindowLabelKey));
    return label != nullptr ? app.window(label) : nullptr;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    // Connected before anything can fail, so that decide-destination is always ours.
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
    g_signal_connect(download, "failed", G_CALLBACK(on_failed), nullptr);
    g_signal_connect(download, "finished", G_CALLBACK(on_finished), nullptr);
    try {
        WebKitURIRequest* request = webkit_download_get_request(download);
        const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
        if (take_handed_over(webkit_download_get_web_view(download), uri)) {
            // Saved by the page already: no notices, no file.
            webkit_download_cancel(download);
            return;
        }
        const auto& route = *static_cast<const Route*>(data);
        auto t = std::make_shared<Tracked>();
        g_object_set_data_full(
            G_OBJECT(download), kTrackedKey, new std::shared_ptr<Tracked>(t),
            [](gpointer p) { delete static_cast<std::shared_ptr<Tracked>*>(p); });
        if (route.handler) {
            EngineDownload description{
                uri != nullptr ? uri : "",
                window_of(route.app, webkit_download_get_web_view(download))};
            t->sink = route.handler(route.app, std::move(description));
        }
        if (!t->sink) refuse(download, t.get(), "downloads are not accepted");
    } catch (...) {
        webkit_download_cancel(download);
    }
}

}  // namespace

void watch_view_downloads(WebKitWebView* view, const std::string& window_label) {
    g_object_set_data_full(G_OBJECT(view), kWindowLabelKey, g_strdup(window_label.c_str()), g_free);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_object_set_data_full(G_OBJECT(view), kHandedOverKey, new HandedOver,
                           [](gpointer p) { delete static_cast<HandedOver*>(p); });
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
}

bool hand_over_engine_download(WebKitWebView* view, const std::string& uri) {
    HandedOver* set = handed_over(view);
    if (set == nullptr || !in_page_data(uri)) return false;
    set->insert(uri);
    return true;
}

void route_engine_downloads(WebKitWebContext* context, App& app,
                            const EngineDownloadHandler& handler) {
    // Lives as long as the context, which lives as long as the process.
    auto* route = new Route{app, handler};
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), route);
}

}  // namespace wovo::shell::gtk
