// Arbitrary bytes through the listener's request handling, checking what the
// accept loop relies on. The first byte picks a request prefix, the port and
// a response text, so that runs reach the header lines without a dictionary.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "oauth/request.h"
#include "wovo/base/utf8.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    using wovo::oauth::Handled;
    static constexpr std::string_view kPrefixes[] = {"", "GET ", "GET / HTTP/1.1\r\n",
                                                     "GET /cb HTTP/1.1\r\nHost: localhost:1\r\n"};
    static const std::optional<std::string> kResponses[] = {
        std::nullopt, "<p>x</p>", "<html><head></head><body><head></body>", "<body>a<body>"};
    static constexpr std::uint16_t kPorts[] = {0, 1, 8080, 65535};

    const std::uint8_t mode = size > 0 ? bytes[0] : 0;
    std::string_view rest(reinterpret_cast<const char*>(bytes), size);
    if (size > 0) rest.remove_prefix(1);

    std::string data(kPrefixes[mode & 3]);
    data += rest;
    // The listener never hands over more than one read.
    if (data.size() > wovo::oauth::kMaxRequestBytes) data.resize(wovo::oauth::kMaxRequestBytes);

    const auto port = kPorts[(mode >> 2) & 3];
    const auto& response = kResponses[(mode >> 4) & 3];
    const auto handled = wovo::oauth::handle_request(data, port, response);

    // The last prefix names port 1 on localhost: under any other port nothing
    // that follows may get the request answered or acted on.
    if ((mode & 3) == 3 && port != 1) {
        check(handled.kind == Handled::Kind::Nothing && handled.reply.empty());
    }

    switch (handled.kind) {
        case Handled::Kind::Stop:
            check(handled.reply.empty() && handled.address.empty());
            break;
        case Handled::Kind::Address:
            check(handled.reply.empty());
            // Delivered as a JSON string later: it must be valid UTF-8.
            check(wovo::utf8_lossy(handled.address) == handled.address);
            if (!handled.address.empty()) (void)wovo::oauth::url_error(handled.address);
            break;
        case Handled::Kind::Nothing:
            if (!handled.reply.empty()) {
                const auto body = wovo::oauth::response_body(
                    handled.reply.find("localhost") == std::string::npos ? "127.0.0.1"
                                                                         : "localhost",
                    port, response);
                check(handled.reply == "HTTP/1.1 200 OK\r\nContent-Length: " +
                                           std::to_string(body.size()) + "\r\n\r\n" + body);
            }
            break;
    }

    const auto decoded = wovo::utf8_lossy(rest);
    check(wovo::utf8_lossy(decoded) == decoded);
    return 0;
}
