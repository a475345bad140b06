#pragma once
// One-shot HTTP listener on 127.0.0.1 through which a page receives the full
// address that an OAuth sign-in redirected the user's browser to. Each
// listener runs on a detached thread of its own and ends on the first
// reported address, stop marker or request for "/exit".
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wovo/base/result.h"

namespace wovo::oauth {

inline constexpr std::string_view kServiceName = "oauth";
inline constexpr std::string_view kUrlEvent = "oauth://url";
inline constexpr std::string_view kInvalidUrlEvent = "oauth://invalid-url";

// A connection that sends nothing for this long is dropped. Connections are
// served side by side, so idle ones (a browser's speculative preconnects) do
// not hold up the real request in any case; this only frees them.
inline constexpr std::chrono::milliseconds kIdleTimeout{2000};

// At most this many connections are open at once; a new one beyond it closes
// the one that has been idle longest, so a flood cannot use up descriptors.
inline constexpr std::size_t kMaxConnections = 256;

struct ListenerConfig {
    std::optional<std::vector<std::uint16_t>> ports;  // tried in order; none: any free port
    std::optional<std::string> response;              // none: the default page
};

// Called at most once per listener, from the listener's thread, with
// kUrlEvent and the reported address or kInvalidUrlEvent and the parser's
// error text. The payload is plain text (valid UTF-8), not yet JSON. The
// listener owns the function until its thread ends, so whatever it captures
// must stay valid until then.
using Emit = std::function<void(std::string event, std::string payload)>;

// Binds 127.0.0.1 on the first port of `config.ports` that binds and starts
// serving on a thread of its own. Returns the bound port, or the operating
// system's error text (the last attempt's).
Result<std::uint16_t> start(ListenerConfig config, Emit emit,
                            std::chrono::milliseconds idle_timeout = kIdleTimeout);

// Sends the stop marker to 127.0.0.1:`port` when an open listener of this
// process holds that port; any other port is refused as if nobody listened
// there, without connecting to it.
Status cancel(std::uint16_t port);

// The response text configured for the service: a text value counts, any
// other value is ignored.
std::optional<std::string> response_setting(const std::optional<nlohmann::json>& setting);

// The same, from the shell configuration's service settings (service name ->
// raw JSON text).
std::optional<std::string> configured_response(
    const std::map<std::string, std::string>& service_settings);

}  // namespace wovo::oauth
