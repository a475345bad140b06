#pragma once
// The listener's per-connection logic, free of sockets and threads so that it
// can be tested and fuzzed on plain bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wovo::oauth {

// What `cancel` sends; it can never begin an HTTP request (leading NUL).
inline constexpr std::string_view kStopMarker{"\0WVS", 4};

// A connection's request is taken from one read of at most this many bytes.
inline constexpr std::size_t kMaxRequestBytes = 4048;

// Requests with more header lines than this are unreadable.
inline constexpr std::size_t kMaxHeaders = 16;

// The outcome of one connection.
struct Handled {
    enum class Kind {
        Nothing,  // keep listening; `reply` is sent when not empty
        Stop,     // close the listener without an event
        Address,  // the browser reported `address`; empty means stop as well
    };
    Kind kind = Kind::Nothing;
    std::string address;
    std::string reply;  // bytes to send before closing the connection
};

// Handles the bytes of a connection's one read. `port` is the listener's,
// `response` the configured response text (none: the default page). A request
// whose Host header names anything but this listener on localhost or
// 127.0.0.1 yields Nothing without a reply.
Handled handle_request(std::string_view data, std::uint16_t port,
                       const std::optional<std::string>& response);

// The page that makes the browser report its full address to the listener
// under `host` ("localhost" or "127.0.0.1") and `port`.
std::string response_body(std::string_view host, std::uint16_t port,
                          const std::optional<std::string>& response);

// Whether `address` is an absolute URL: nothing when it is, else the reason,
// worded as web browsers' URL parsers word it ("relative URL without a base",
// "empty host", "invalid port number", ...).
std::optional<std::string> url_error(std::string_view address);

}  // namespace wovo::oauth
