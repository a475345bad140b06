// The native end of the bridge: admission of each message, dispatch, answers and events.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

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

constexpr const char* kNotAllowed = "Not allowed: this page may not call native commands";

// The answer as the page's bridge reads it. value: JSON text on success, an error text otherwise.
std::string envelope(bool ok, const std::string& value) {
    return std::string("{\"ok\":") + (ok ? "true" : "false") +
           ",\"v\":" + (ok ? value : nlohmann::json(value).dump()) + "}";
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
        auto js =
            GPtr<JSCValue>::adopt(jsc_value_new_from_json(context, envelope(ok, value).c_str()));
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

// A text member of a parsed object; empty when it is missing or not text.
std::string text_member(const nlohmann::json& object, const char* name) {
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Far beyond any file name, small beside the memory a page can ask for anyway.
constexpr std::size_t kMaxDescription = 1 << 20;

// The body of a request to the upload address: a line of JSON with the bridge's members (key,
// document, command), a line with the call's argument object, then bytes.
class RequestBody {
public:
    explicit RequestBody(GInputStream* stream) : stream_(stream) {}
    RequestBody(const RequestBody&) = delete;
    RequestBody& operator=(const RequestBody&) = delete;
    ~RequestBody() {
        // The engine's stream goes back where the engine made it.
        auto* stream = stream_;
        on_ui([stream] { g_object_unref(stream); });
    }

    // The next line, without its end; fails when it is longer than `limit`.
    Result<std::string> line(std::size_t limit) {
        std::vector<std::uint8_t> chunk(64 * 1024);
        for (;;) {
            if (auto end = pending_.find('\n'); end != std::string::npos) {
                std::string text = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return text;
            }
            if (pending_.size() > limit) return fail("the call's description is too long");
            auto got = read_stream(chunk.data(), chunk.size());
            if (!got) return fail(got.error());
            if (*got == 0) return fail("the call ends before its description does");
            pending_.append(reinterpret_cast<const char*>(chunk.data()), *got);
        }
    }

    // The bridge's members and the argument object; the key must be `key`.
    Result<std::pair<nlohmann::json, std::string>> head(const std::string& key) {
        auto members = line(kMaxDescription);
        if (!members) return fail(members.error());
        auto parsed = nlohmann::json::parse(*members, nullptr, false);
        if (!parsed.is_object() || text_member(parsed, "k") != key) return fail(kNotAllowed);
        auto args = line(kMaxDescription);
        if (!args) return fail(args.error());
        return std::pair{std::move(parsed), std::move(*args)};
    }

    Result<std::size_t> read(std::uint8_t* buffer, std::size_t size) {
        if (pending_.empty()) return read_stream(buffer, size);
        const std::size_t n = std::min(size, pending_.size());
        std::memcpy(buffer, pending_.data(), n);
        pending_.erase(0, n);
        return n;
    }

private:
    // The engine's body stream reads from memory it already holds; GLib's own asynchronous
    // reads of such a stream run on a worker thread too.
    Result<std::size_t> read_stream(std::uint8_t* buffer, std::size_t size) {
        GError* error = nullptr;
        const gssize n = g_input_stream_read(stream_, buffer, size, nullptr, &error);
        if (n < 0) {
            std::string text = error ? error->message : "the call's bytes could not be read";
            if (error) g_error_free(error);
            return fail(std::move(text));
        }
        return static_cast<std::size_t>(n);
    }

    GInputStream* stream_;
    std::string pending_;  // read past a line, not yet handed out
};

// Finishes a request to the upload address. Readable by `origin` only (the calling page's), and
// never kept by the engine.
void finish_upload(WebKitURISchemeRequest* request, const std::string& origin, unsigned status,
                   const std::string& body) {
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    auto stream = GPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    auto response = GPtr<WebKitURISchemeResponse>::adopt(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
    webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), "application/json");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    if (!origin.empty())
        soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// A request to the upload address, answered exactly once, on the UI thread; a request that
// nothing answered is refused when the last holder lets go.
class Upload {
public:
    Upload(WebKitURISchemeRequest* request, std::string origin)
        : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))), origin_(std::move(origin)) {}
    Upload(const Upload&) = delete;
    Upload& operator=(const Upload&) = delete;
    ~Upload() {
        auto* request = request_;
        on_ui([request, origin = origin_, answered = answered_] {
            if (!answered) finish_upload(request, origin, 500, envelope(false, "no answer"));
            g_object_unref(request);
        });
    }

    // The call's answer.
    void answer(unsigned status, bool ok, const std::string& value) {
        send(status, envelope(ok, value));
    }
    // The piece is taken: the page may send the next one.
    void next() { send(200, "{\"more\":true}"); }

    static Reply reply(const std::shared_ptr<Upload>& upload) {
        return Reply([upload](bool ok, std::string value) {
            on_ui([upload, ok, value = std::move(value)] { upload->answer(200, ok, value); });
        });
    }

private:
    void send(unsigned status, const std::string& body) {
        assert(is_ui_thread());
        if (std::exchange(answered_, true)) return;
        finish_upload(request_, origin_, status, body);
    }

    WebKitURISchemeRequest* request_;
    std::string origin_;
    bool answered_ = false;
};

struct Piece {
    std::uint64_t index = 0;
    bool last = false;
    std::shared_ptr<RequestBody> body;
    std::shared_ptr<Upload> upload;
    bool head_read = false;  // the first piece's head is read before the call starts
};

// The bytes of one call, which the page sends in pieces, a request each, so that neither side
// ever holds more than a piece or two. The reader answers each piece's request once it has read
// it; only then does the page send the next. The last piece's request gets the call's answer.
class PieceStream final : public ByteStream {
public:
    explicit PieceStream(std::string key) : key_(std::move(key)) {}

    // UI thread.
    void add(Piece piece) {
        std::unique_lock lock(mutex_);
        if (result_) {
            lock.unlock();
            return piece.upload->answer(200, result_->first, result_->second);
        }
        if (piece.index != next_ || ended_) {
            lock.unlock();
            return piece.upload->answer(400, false, "a piece of the file is out of order");
        }
        ++next_;
        ended_ = piece.last;
        pieces_.push_back(std::move(piece));
        arrived_.notify_one();
    }

    // UI thread: the call has its answer; it goes to every request still waiting (the last
    // piece's, or those not read when the command ended early).
    void finish(bool ok, const std::string& value) {
        std::deque<Piece> waiting;
        {
            std::lock_guard lock(mutex_);
            result_.emplace(ok, value);
            waiting.swap(pieces_);
            if (read_last_) waiting.push_back(std::move(*read_last_));
            read_last_.reset();
        }
        arrived_.notify_all();
        for (auto& piece : waiting) piece.upload->answer(200, ok, value);
    }

    Result<std::size_t> read(std::uint8_t* buffer, std::size_t size) override {
        for (;;) {
            Piece piece;
            {
                std::unique_lock lock(mutex_);
                if (read_last_) return 0;
                // A page that left stops sending; the download then fails rather than wait on.
                if (!arrived_.wait_for(lock, std::chrono::seconds(30),
                                       [this] { return !pieces_.empty() || result_; }))
                    return fail("the page stopped sending the file");
                if (pieces_.empty()) return fail("the call has ended");
                piece = pieces_.front();
            }
            if (!piece.head_read) {
                if (auto head = piece.body->head(key_); !head) return fail(head.error());
                std::lock_guard lock(mutex_);
                if (!pieces_.empty()) pieces_.front().head_read = true;
            }
            auto got = piece.body->read(buffer, size);
            if (!got || *got > 0) return got;
            std::lock_guard lock(mutex_);
            if (pieces_.empty()) return fail("the call has ended");
            pieces_.pop_front();
            if (piece.last) {
                read_last_ = std::move(piece);
                return 0;
            }
            on_ui([upload = piece.upload] { upload->next(); });
        }
    }

private:
    const std::string key_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<Piece> pieces_;
    std::uint64_t next_ = 0;
    bool ended_ = false;              // the last piece has arrived
    std::optional<Piece> read_last_;  // read to its end, waiting for the answer
    std::optional<std::pair<bool, std::string>> result_;
};

// A query parameter of the upload address.
std::string query_value(const char* uri, const char* name) {
    g_autoptr(GUri) parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    const char* query = parsed ? g_uri_get_query(parsed) : nullptr;
    if (!query) return {};
    GHashTable* params = g_uri_parse_params(query, -1, "&", G_URI_PARAMS_NONE, nullptr);
    if (!params) return {};
    const auto* value = static_cast<const char*>(g_hash_table_lookup(params, name));
    std::string text = value ? value : "";
    g_hash_table_unref(params);
    return text;
}

}  // namespace

void receive_upload(GtkApp& app, WebKitURISchemeRequest* request) {
    if (auto window = app.window_with_view(webkit_uri_scheme_request_get_web_view(request)))
        return window->receive_upload(request);
    Upload(request, "").answer(403, false, kNotAllowed);
}

void WebWindow::receive_upload(WebKitURISchemeRequest* request) {
    assert(is_ui_thread());
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    auto upload = std::make_shared<Upload>(request, origin ? origin : "");
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    const char* page_uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    const Admission admitted = admission();
    // Frames and pages of other origins are refused here, before a byte is read; the key then
    // tells the page's own bridge from the page's scripts.
    if (!admitted.admitted || !origin || !page_uri || !same_origin(origin, page_uri) || !method ||
        std::string_view(method) != "POST")
        return upload->answer(403, false, kNotAllowed);
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (!stream) return upload->answer(400, false, "the call has no body");
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    Piece piece{0, query_value(uri, "last") == "1", std::make_shared<RequestBody>(stream), upload};
    const std::string session = query_value(uri, "s");
    const std::string index = query_value(uri, "n");
    if (session.empty() || index.empty() ||
        index.find_first_not_of("0123456789") != std::string::npos || index.size() > 15)
        return upload->answer(400, false, "the piece has no place in a call");
    piece.index = std::stoull(index);
    if (piece.index > 0) {
        // The reader of the call checks this piece's key before it reads its bytes.
        auto it = uploads_.find(session);
        if (it == uploads_.end()) return upload->answer(200, false, "the call has ended");
        return std::static_pointer_cast<PieceStream>(it->second)->add(std::move(piece));
    }
    if (uploads_.count(session)) return upload->answer(400, false, "the call has begun already");
    auto bytes = std::make_shared<PieceStream>(key_);
    uploads_[session] = bytes;
    spawn([self = shared_from_this(), piece = std::move(piece), bytes, session,
           admitted]() mutable {
        auto head = piece.body->head(self->key_);
        on_ui([self, piece = std::move(piece), bytes, session, admitted,
               head = std::move(head)]() mutable {
            if (!head) {
                self->uploads_.erase(session);
                return piece.upload->answer(200, false, head.error());
            }
            auto& [members, args] = *head;
            piece.head_read = true;
            bytes->add(std::move(piece));
            std::weak_ptr<WebWindow> weak = self;
            Reply reply([weak, bytes, session](bool ok, std::string value) {
                on_ui([weak, bytes, session, ok, value = std::move(value)] {
                    bytes->finish(ok, value);
                    auto w = weak.lock();
                    if (!w) return;
                    if (auto it = w->uploads_.find(session);
                        it != w->uploads_.end() && it->second == bytes)
                        w->uploads_.erase(it);
                });
            });
            auto page =
                std::make_shared<WebPage>(self->weak_from_this(), text_member(members, "d"));
            self->dispatch_invoke(admitted, Invoke{text_member(members, "c"), Text(std::move(args)),
                                                   self, std::move(page), std::move(reply), bytes});
        });
    });
}

void WebWindow::dispatch_invoke(const Admission& admitted, Invoke call) {
    std::string service, name;
    if (split_service_command(call.command, service, name)) {
        if (!service_allowed(admitted, service))
            return call.reply.reject("Not allowed by the scope");
        call.command = name;
        return app_.dispatch(app_, service, std::move(call));
    }
    app_.invoke(std::move(call));
}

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
    if (!jsc_value_is_object(value) || js_string(value, "k") != key_)
        return reply.reject(kNotAllowed);
    Admission admitted = admission();
    if (!admitted.admitted) return reply.reject(kNotAllowed);
    std::string type = js_string(value, "t");
    std::string command = js_string(value, "c");
    if (type == "invoke") {
        auto page = std::make_shared<WebPage>(weak_from_this(), js_string(value, "d"));
        return dispatch_invoke(admitted, Invoke{command, js_text(value, "a"), shared_from_this(),
                                                std::move(page), reply, nullptr});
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
