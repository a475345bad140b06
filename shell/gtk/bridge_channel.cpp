// The native end of the bridge: admission of each message, dispatch, answers and events.
#include <nlohmann/json.hpp>

#include "downloads.h"
#include "gobject_ptr.h"
#include "window.h"

namespace wovo::shell::gtk {
namespace {

// One page load of a window, as the maker of a call.
class WebPage final : public Page {
public:
    WebPage(std::weak_ptr<WebWindow> window, std::string document)
        : window_(std::move(window)), document_(std::move(document)) {}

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

std::string js_string(JSCValue* object, const char* name) {
    auto value = GPtr<JSCValue>::adopt(jsc_value_object_get_property(object, name));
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
    std::shared_ptr<const void> owner(text, g_free);
    return Text(std::move(owner), text);
}

// Keeps the page's reply object until the answer is given on the UI thread.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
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
    return Reply([pending](bool ok, std::string v) {
        on_ui([pending, ok, v = std::move(v)] { pending->answer(ok, v); });
    });
}

}  // namespace

gboolean WebWindow::on_message(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    try {
        self->handle_message(value, reply);
    } catch (...) {
        webkit_script_message_reply_return_error_message(reply, "internal error");
    }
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
    std::string type = js_string(value, "t");
    std::string command = js_string(value, "c");
    if (type == "invoke") {
        auto page = std::make_shared<WebPage>(weak_from_this(), js_string(value, "d"));
        Invoke call{command, js_text(value, "a"), shared_from_this(), std::move(page), reply};
        std::string service, name;
        if (split_service_command(command, service, name)) {
            if (!service_allowed(admitted, service))
                return reply.reject("Not allowed by the scope");
            call.command = name;
            return app_.dispatch(app_, service, std::move(call));
        }
        return app_.invoke(std::move(call));
    }
    if (type == "handover") {
        // Only in-page data: a download from the network is never dropped on the page's word.
        if (!hand_over_engine_download(view_, command))
            return reply.reject("only blob: and data: downloads are handed over");
        return reply.resolve();
    }
    if (!admitted.own_page && !admitted.grant->bridge_api)
        return reply.reject("Not allowed: the bridge API is not enabled for this page");
    if (type == "external") {
        auto url = external_url(js_string_bytes(value, "c").value_or(""));
        if (!url)
            return reply.reject(
                "Not allowed: only http, https, mailto and tel addresses open externally");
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
        if (command == "isFullscreen") return reply.resolve(fullscreen_ ? "true" : "false");
        if (command == "setFullscreen") {
            (void)set_fullscreen(js_string(value, "a") == "true");
            return reply.resolve();
        }
    }
    reply.reject("unknown bridge operation " + type + " " + command);
}

void WebWindow::deliver(const std::string& document, const std::string& event,
                        const std::string& payload_json) {
    assert(is_ui_thread());
    if (!view_ || !admission().admitted) return;
    // The page's bridge drops the call unless `document` is its own load's identity.
    auto script = "(function(b){b&&b.__dispatch(" + nlohmann::json(key_).dump() + "," +
                  nlohmann::json(document).dump() + "," + nlohmann::json(event).dump() + "," +
                  payload_json + ")})(window.__APP_BRIDGE__)";
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
}

}  // namespace wovo::shell::gtk
