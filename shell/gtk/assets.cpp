/*
 * Answers requests on the application's asset scheme. Files come from the embedded "dist/" folder,
 * a 404 page covers anything missing, and the bridge's upload host goes to receive_upload instead.
 * serve_asset is the scheme callback: it routes each request and turns any exception into a failed
 * request, so no request is left unanswered. serve_assets registers that callback with the GtkApp
 * as its data and marks the scheme secure and CORS-enabled.
 */
#include "assets.h"

#include <exception>
#include <string_view>

#include "gobject_ptr.h"
#include "window.h"
#include "wovo/shell/app.h"
#include "wovo/shell/bridge.h"

namespace wovo::shell::gtk {
namespace {

void serve_asset_or_throw(WebKitURISchemeRequest* request, const std::string& csp) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    // "/" and "/app/" map to "index.html" and "app/index.html". Leading slashes are then stripped,
    // so "//x.js" looks up "dist/x.js".
    if (path.empty() || path.back() == '/') path += "index.html";
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    auto data = embedded_file("dist/" + path);
    GBytes* bytes;
    std::string type;
    int status = 200;
    if (data) {
        gboolean uncertain = FALSE;
        // The type is guessed from the file name and its bytes. With no MIME type for the guess,
        // the response says application/octet-stream.
        g_autofree gchar* guessed = g_content_type_guess(
            path.c_str(), reinterpret_cast<const guchar*>(data->data()), data->size(), &uncertain);
        g_autofree gchar* mime = g_content_type_get_mime_type(guessed);
        type = mime ? mime : "application/octet-stream";
        bytes = g_bytes_new(data->data(), data->size());
    } else {
        static constexpr std::string_view page =
            "<!DOCTYPE html><html><head><title>404 Not Found</title></head>"
            "<body><h1>404 Not Found</h1></body></html>";
        status = 404;
        type = "text/html";
        // The page is a static literal, so its bytes are wrapped without a copy.
        bytes = g_bytes_new_static(page.data(), page.size());
    }
    GPtr<GInputStream> stream =
        GPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
    auto response = GPtr<WebKitURISchemeResponse>::adopt(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes))));
    // The size was already read, and the stream holds its own reference to the bytes.
    g_bytes_unref(bytes);
    // A reason phrase is given only for the 404.
    webkit_uri_scheme_response_set_status(response.get(), status,
                                          status == 200 ? nullptr : "Not Found");
    webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
    // The policy header is sent only when the application has one, as set by set_script_hashes.
    if (!csp.empty()) {
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
        webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
    }
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

bool is_upload(WebKitURISchemeRequest* request) {
    g_autoptr(GUri) uri =
        g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
    const char* host = uri ? g_uri_get_host(uri) : nullptr;
    return host && std::string_view(host) == kUploadHost;
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    auto& app = *static_cast<GtkApp*>(data);
    try {
        // Uploads are checked before any file lookup, so their paths never reach the asset folder.
        if (is_upload(request)) return receive_upload(app, request);
        serve_asset_or_throw(request, app.csp_header());
    } catch (const std::exception& e) {
        // Any exception finishes the request with an error rather than leaving it pending.
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, e.what());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
    }
}

}  // namespace

void serve_assets(WebKitWebContext* context, GtkApp& app) {
    const std::string scheme(kAssetScheme);
    // No destroy notify is passed, so the app must outlive the context, which it does since it
    // lives until the process ends.
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_asset, &app, nullptr);
    auto* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace wovo::shell::gtk
