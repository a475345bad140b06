#include "oauth/request.h"

#include <curl/curl.h>
#include <http_parser.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "wovo/base/text.h"
#include "wovo/base/utf8.h"

namespace wovo::oauth {
namespace {

// What one read yielded, as far as it goes: the request target and the
// header lines, each only once it is known to be complete.
struct Request {
    struct Header {
        std::string_view name;
        std::string value;
        const char* value_end = nullptr;  // end of the value's last piece; null: no value yet
    };

    const char* data_end = nullptr;
    std::string_view target;
    std::vector<Header> headers;
    bool too_many_headers = false;
    bool headers_complete = false;
    bool host_cut = false;     // the read ends inside a line that is or may be a Host header
    std::exception_ptr error;  // thrown inside a parser callback, rethrown after it
};

Request& request_of(http_parser* parser) { return *static_cast<Request*>(parser->data); }

// Exceptions must not unwind through the C parser: keep them and stop it.
template <class F>
int guarded(http_parser* parser, F&& f) {
    try {
        return f(request_of(parser));
    } catch (...) {
        request_of(parser).error = std::current_exception();
        return 1;
    }
}

int on_url(http_parser* parser, const char* at, std::size_t length) {
    return guarded(parser, [&](Request& r) {
        // One execute call over one buffer: pieces are contiguous.
        r.target = r.target.empty()
                       ? std::string_view(at, length)
                       : std::string_view(r.target.data(), at + length - r.target.data());
        return 0;
    });
}

int on_header_field(http_parser* parser, const char* at, std::size_t length) {
    return guarded(parser, [&](Request& r) {
        // Within one buffer each call starts a new header line.
        if (r.headers.size() == kMaxHeaders) {
            r.too_many_headers = true;
            return 1;
        }
        r.headers.push_back({std::string_view(at, length), {}, nullptr});
        return 0;
    });
}

int on_header_value(http_parser* parser, const char* at, std::size_t length) {
    return guarded(parser, [&](Request& r) {
        if (r.headers.empty()) return 1;
        // Folded lines arrive as further pieces of the same value.
        auto& header = r.headers.back();
        header.value.append(at, length);
        header.value_end = at + length;
        return 0;
    });
}

int on_headers_complete(http_parser* parser) {
    request_of(parser).headers_complete = true;
    // The body and anything after it are not ours to read.
    http_parser_pause(parser, 1);
    return 0;
}

// ASCII only: the process locale must not decide what "Host" is.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, {}, ascii_lower, ascii_lower);
}

// Whether a header line cut by the end of the data is, or may be, a Host line:
// its whole name is "Host", or the part that made it is the start of "Host".
bool may_be_host(std::string_view name, const char* data_end) {
    constexpr std::string_view kHost = "host";
    if (name.data() + name.size() != data_end) return equals_ignoring_case(name, kHost);
    return name.size() <= kHost.size() && equals_ignoring_case(name, kHost.substr(0, name.size()));
}

// Nothing when the bytes are not the beginning of an HTTP request.
std::optional<Request> parse(std::string_view data) {
    http_parser_settings settings{};
    settings.on_url = on_url;
    settings.on_header_field = on_header_field;
    settings.on_header_value = on_header_value;
    settings.on_headers_complete = on_headers_complete;

    Request request;
    request.data_end = data.data() + data.size();
    http_parser parser;
    http_parser_init(&parser, HTTP_REQUEST);
    parser.data = &request;
    http_parser_execute(&parser, &settings, data.data(), data.size());
    if (request.error) std::rethrow_exception(request.error);

    const auto status = HTTP_PARSER_ERRNO(&parser);
    if (request.too_many_headers || (status != HPE_OK && status != HPE_PAUSED)) return std::nullopt;

    if (!request.headers_complete) {
        // The parser hands over a token cut by the end of the data as if it
        // were whole; a whole one always ends before a delimiter.
        if (request.target.data() + request.target.size() == request.data_end) {
            request.target = {};
        }
        if (!request.headers.empty()) {
            const auto& last = request.headers.back();
            if (last.value_end == nullptr || last.value_end == request.data_end) {
                request.host_cut = may_be_host(last.name, request.data_end);
                request.headers.pop_back();
            }
        }
    }
    return request;
}

std::string_view trim_trailing_whitespace(std::string_view value) {
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
    }
    return value;
}

// Whether a Host value names this listener. A page of another site whose
// name an attacker resolves to 127.0.0.1 (DNS rebinding) sends that name.
bool own_host(std::string_view value, std::uint16_t port) {
    value = trim_trailing_whitespace(value);
    const auto colon = value.find(':');
    const auto host = value.substr(0, colon);
    if (!equals_ignoring_case(host, "localhost") && host != "127.0.0.1") return false;
    return colon == std::string_view::npos || value.substr(colon + 1) == std::to_string(port);
}

// A request that names any other host is not from a page of ours, nor is
// one whose Host line the read cut off before it could be checked.
bool foreign(const Request& request, std::uint16_t port) {
    if (request.host_cut) return true;
    return std::ranges::any_of(request.headers, [port](const Request::Header& header) {
        return equals_ignoring_case(header.name, "host") && !own_host(header.value, port);
    });
}

}  // namespace

Handled handle_request(std::string_view data, std::uint16_t port,
                       const std::optional<std::string>& response) {
    if (data.starts_with(kStopMarker)) return {Handled::Kind::Stop, {}, {}};

    const auto request = parse(data);
    if (!request || foreign(*request, port)) return {};
    if (request->target == "/exit") return {Handled::Kind::Stop, {}, {}};

    bool localhost = false;
    for (const auto& header : request->headers) {
        if (header.name == "Full-Url") {
            return {Handled::Kind::Address, utf8_lossy(trim_trailing_whitespace(header.value)), {}};
        }
        if (header.name == "Host")
            localhost = std::string_view(header.value).starts_with("localhost");
    }

    const auto body = response_body(localhost ? "localhost" : "127.0.0.1", port, response);
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: ";
    reply += std::to_string(body.size());
    reply += "\r\n\r\n";
    reply += body;
    return {Handled::Kind::Nothing, {}, std::move(reply)};
}

std::string response_body(std::string_view host, std::uint16_t port,
                          const std::optional<std::string>& response) {
    std::string script = "<script>fetch(\"http://";
    script += host;
    script += ':';
    script += std::to_string(port);
    script += "/cb\",{headers:{\"Full-Url\":window.location.href}})</script>";

    if (!response)
        return "<html><head>" + script + "</head><body>Please return to the app.</body></html>";

    std::string body = *response;
    if (body.find("<head>") != std::string::npos) {
        body = replace_all(std::move(body), "<head>", "<head>" + script);
    } else if (body.find("<body>") != std::string::npos) {
        body = replace_all(std::move(body), "<body>", "<head>" + script + "</head><body>");
    } else {
        body = "<head>" + script + "</head>" + body;
    }
    return body;
}

std::optional<std::string> url_error(std::string_view address) {
    const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    if (!url) return std::string(curl_url_strerror(CURLUE_OUT_OF_MEMORY));
    // The parser takes a C string; an inner NUL would cut the address short.
    if (address.find('\0') != std::string_view::npos) {
        return std::string(curl_url_strerror(CURLUE_MALFORMED_INPUT));
    }
    // Any scheme is a scheme, and spaces are the encoder's business, as in browsers.
    const std::string text(address);
    const auto code = curl_url_set(url.get(), CURLUPART_URL, text.c_str(),
                                   CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE);
    switch (code) {
        case CURLUE_OK:
            return std::nullopt;
        case CURLUE_BAD_SCHEME:
        case CURLUE_NO_SCHEME:
            return "relative URL without a base";
        case CURLUE_NO_HOST:
            return "empty host";
        case CURLUE_BAD_PORT_NUMBER:
            return "invalid port number";
        case CURLUE_BAD_IPV6:
            return "invalid IPv6 address";
        case CURLUE_BAD_HOSTNAME:
            return "invalid domain character";
        case CURLUE_LACKS_IDN:
            return "invalid international domain name";
        default:
            // No browser wording fits; curl's own description is the most honest.
            return std::string(curl_url_strerror(code));
    }
}

}  // namespace wovo::oauth
