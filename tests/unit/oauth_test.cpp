// The OAuth loopback listener: request handling on plain bytes, and real
// listeners on 127.0.0.1 driven through sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "oauth/listener.h"
#include "oauth/request.h"
#include "oauth/service.h"
#include "wovo/base/utf8.h"
#include "wovo/shell/app.h"

namespace wovo::oauth {
namespace {

using namespace std::chrono_literals;
using Kind = Handled::Kind;

// Every wait below ends by this deadline, so a broken listener fails the test
// instead of hanging it.
constexpr auto kWatchdog = 10s;

std::string script(std::string_view host, std::uint16_t port) {
    return "<script>fetch(\"http://" + std::string(host) + ":" + std::to_string(port) +
           "/cb\",{headers:{\"Full-Url\":window.location.href}})</script>";
}

// The default page, with the script placed inside its head.
std::string page(std::string_view host, std::uint16_t port) {
    return "<html><head>" + script(host, port) +
           "</head><body>Please return to the app.</body></html>";
}

// The expected reply is a bare 200 with Content-Length as its only header, counted in bytes of the
// body.
std::string http_reply(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Builds a GET whose header block ends with the blank line. The default Host is the loopback
// address without a port, which the listener admits.
std::string get(std::string_view target, std::string_view headers = "Host: 127.0.0.1\r\n") {
    return "GET " + std::string(target) + " HTTP/1.1\r\n" + std::string(headers) + "\r\n";
}

// Numbered filler headers X-0, X-1, ... push a header toward the parser's limit. Fifteen fillers
// plus Full-Url is still read; Full-Url plus sixteen fillers is not.
std::string header_lines(int count) {
    std::string lines;
    for (int i = 0; i < count; ++i) lines += "X-" + std::to_string(i) + ": v\r\n";
    return lines;
}

// ---- request handling ------------------------------------------------------

struct RequestCase {
    const char* name;
    std::string data;
    // The expected outcome: Stop, an Address carrying a value, or Nothing.
    Kind kind;
    std::string address;  // for Kind::Address
    std::string reply;    // expected reply bytes; empty: none
};

// Printing only the name keeps raw request bytes out of test names and failure output.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class HandleRequest : public testing::TestWithParam<RequestCase> {};

TEST_P(HandleRequest, YieldsAndReplies) {
    const auto& c = GetParam();
    // Port 4711 is what Host values and the served script are compared against; nullopt serves the
    // default page.
    const auto handled = handle_request(c.data, 4711, std::nullopt);
    EXPECT_EQ(handled.kind, c.kind);
    EXPECT_EQ(handled.address, c.address);
    EXPECT_EQ(handled.reply, c.reply);
}

// The page's script names the host from the request's Host line. When several Host lines are sent,
// the last one decides it.
const std::string kLocalPage = http_reply(page("localhost", 4711));
// This is the fallback page: a request with no line spelled exactly "Host" gets 127.0.0.1. A
// lower-case "host" line is admitted by the host check below, but it does not set the page's host.
const std::string kLoopbackPage = http_reply(page("127.0.0.1", 4711));

// Any method gets the page. Only an exact "Full-Url" name counts, and the first such value wins,
// though later Host lines are still checked. Its trailing blanks are dropped and invalid UTF-8 is
// replaced. /exit must be the whole target, and the stop marker wins even with more bytes after
// it. A request line alone stops, but a cut one does not. Seventeen headers, bytes that are not
// HTTP, or a control character in a header each get no reply at all. An empty read gets the page.
INSTANTIATE_TEST_SUITE_P(
    Oauth, HandleRequest,
    testing::Values(
        RequestCase{"RedirectFromLocalhost", get("/?code=x", "Host: localhost:4711\r\n"),
                    Kind::Nothing, "", kLocalPage},
        RequestCase{"RedirectFromLoopback", get("/?code=x", "Host: 127.0.0.1:4711\r\n"),
                    Kind::Nothing, "", kLoopbackPage},
        RequestCase{"LowerCaseHostIsNotHost", get("/", "host: localhost:4711\r\n"), Kind::Nothing,
                    "", kLoopbackPage},
        RequestCase{"LaterHostWins", get("/", "Host: localhost:4711\r\nHost: 127.0.0.1:4711\r\n"),
                    Kind::Nothing, "", kLoopbackPage},
        RequestCase{"LaterHostWinsBack",
                    get("/", "Host: 127.0.0.1:4711\r\nHost: localhost:4711\r\n"), Kind::Nothing, "",
                    kLocalPage},
        RequestCase{"CallbackWithoutHeader", get("/cb"), Kind::Nothing, "", kLoopbackPage},
        RequestCase{"AnyMethod", "POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", Kind::Nothing,
                    "", kLoopbackPage},
        RequestCase{
            "FullUrl",
            get("/cb", "Host: localhost:4711\r\nFull-Url: http://localhost:4711/?code=x#s\r\n"),
            Kind::Address, "http://localhost:4711/?code=x#s", ""},
        RequestCase{"FullUrlEndsTheHeaders",
                    get("/cb", "Full-Url: http://a/\r\nFull-Url: http://b/\r\nHost: localhost\r\n"),
                    Kind::Address, "http://a/", ""},
        RequestCase{"FullUrlTrailingBlanksAreNotPartOfIt", get("/cb", "Full-Url: http://a/ \t\r\n"),
                    Kind::Address, "http://a/", ""},
        RequestCase{"FullUrlEmpty", get("/cb", "Full-Url:\r\n"), Kind::Address, "", ""},
        RequestCase{"FullUrlInvalidUtf8", get("/cb", "Full-Url: http://a/\xff\xe2\x82x\r\n"),
                    Kind::Address, "http://a/\xef\xbf\xbd\xef\xbf\xbdx", ""},
        RequestCase{"FullUrlOnlyInThatCase", get("/cb", "full-url: http://a/\r\n"), Kind::Nothing,
                    "", kLoopbackPage},
        RequestCase{"FullUrlAsSixteenthHeader",
                    get("/cb", header_lines(15) + "Full-Url: http://a/\r\n"), Kind::Address,
                    "http://a/", ""},
        RequestCase{"SeventeenHeadersAreUnreadable",
                    get("/cb", "Full-Url: http://a/\r\n" + header_lines(16)), Kind::Nothing, "",
                    ""},
        RequestCase{"Exit", get("/exit"), Kind::Stop, "", ""},
        RequestCase{"ExitWithoutHeaders", "GET /exit HTTP/1.1", Kind::Stop, "", ""},
        RequestCase{"ExitIsTheWholeTarget", get("/exit?now"), Kind::Nothing, "", kLoopbackPage},
        RequestCase{"StopMarker", std::string(kStopMarker), Kind::Stop, "", ""},
        RequestCase{"StopMarkerBeforeMore", std::string(kStopMarker) + get("/"), Kind::Stop, "",
                    ""},
        // One read may end anywhere: what is complete counts, a cut line does not.
        RequestCase{"NoBlankLineYet", "GET /cb HTTP/1.1\r\nFull-Url: http://a/\r\n", Kind::Address,
                    "http://a/", ""},
        RequestCase{"CutHeaderValueIgnored", "GET /exit HTTP/1.1\r\nX-Mode: localhost", Kind::Stop,
                    "", ""},
        // A Host line cut off cannot be checked, so it counts as a foreign one.
        RequestCase{"CutHostValueDrops", "GET / HTTP/1.1\r\nHost: localhost:4711", Kind::Nothing,
                    "", ""},
        RequestCase{"CutHostNameDrops", "GET /exit HTTP/1.1\r\nHo", Kind::Nothing, "", ""},
        RequestCase{"CutOtherNameIsNoHost", "GET /exit HTTP/1.1\r\nHx", Kind::Stop, "", ""},
        RequestCase{"ForeignHostAfterFullUrl",
                    get("/cb", "Full-Url: http://a/\r\nHost: attacker.test:4711\r\n"),
                    Kind::Nothing, "", ""},
        RequestCase{"CutFullUrlIgnored", "GET / HTTP/1.1\r\nFull-Url: http://a/", Kind::Nothing, "",
                    kLoopbackPage},
        RequestCase{"CutTargetIsNoExit", "GET /exit", Kind::Nothing, "", kLoopbackPage},
        RequestCase{"NothingRead", "", Kind::Nothing, "", kLoopbackPage},
        RequestCase{"NotHttp", "hello there\r\n\r\n", Kind::Nothing, "", ""},
        RequestCase{"ControlCharacterInHeader", get("/", "X: a\x01z\r\n"), Kind::Nothing, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A page of another site can reach the listener under its own name when that
// name resolves to 127.0.0.1 (DNS rebinding); the browser then sends that name.
struct HostCase {
    // Holds one header set and whether a listener on port 4711 must accept it.
    const char* name;
    std::string headers;
    bool admitted;
};

void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }

class HostHeader : public testing::TestWithParam<HostCase> {};

TEST_P(HostHeader, AdmitsOnlyThisListener) {
    const auto& c = GetParam();
    // Each header set is tried on all four kinds of request: the redirect page, a callback with an
    // address, a callback with an empty address, and exit.
    const Handled handled[] = {
        handle_request(get("/?code=x", c.headers), 4711, std::nullopt),
        handle_request(get("/cb", c.headers + "Full-Url: http://a/\r\n"), 4711, std::nullopt),
        handle_request(get("/cb", c.headers + "Full-Url:\r\n"), 4711, std::nullopt),
        handle_request(get("/exit", c.headers), 4711, std::nullopt)};
    // When admitted, an empty Full-Url still yields an Address, with an empty value.
    if (c.admitted) {
        EXPECT_EQ(handled[0].kind, Kind::Nothing);
        EXPECT_NE(handled[0].reply, "");
        EXPECT_EQ(handled[1].kind, Kind::Address);
        EXPECT_EQ(handled[1].address, "http://a/");
        EXPECT_EQ(handled[2].kind, Kind::Address);
        EXPECT_EQ(handled[2].address, "");
        EXPECT_EQ(handled[3].kind, Kind::Stop);
    } else {
        // When refused, no request has any effect or reply, not even exit.
        for (const auto& h : handled) {
            EXPECT_EQ(h.kind, Kind::Nothing);
            EXPECT_EQ(h.reply, "");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Oauth, HostHeader,
    testing::Values(
        HostCase{"Localhost", "Host: localhost\r\n", true},
        HostCase{"Loopback", "Host: 127.0.0.1\r\n", true},
        HostCase{"LocalhostWithPort", "Host: localhost:4711\r\n", true},
        HostCase{"LoopbackWithPort", "Host: 127.0.0.1:4711\r\n", true},
        HostCase{"HostInAnyCase", "Host: LocalHost:4711\r\n", true},
        HostCase{"NameInAnyCase", "hOST: LOCALHOST\r\n", true},
        HostCase{"TrailingBlanksAreNotPartOfIt", "Host: localhost:4711 \t\r\n", true},
        HostCase{"Missing", "", true},
        HostCase{"OtherHeadersAreNotHost", "X-Forwarded-Host: attacker.test\r\nHostname: a\r\n",
                 true},
        HostCase{"BothOfOurs", "Host: localhost:4711\r\nHost: 127.0.0.1\r\n", true},
        HostCase{"Foreign", "Host: attacker.test:4711\r\n", false},
        HostCase{"ForeignWithoutPort", "Host: attacker.test\r\n", false},
        HostCase{"ForeignNameInAnyCase", "HOST: attacker.test\r\n", false},
        HostCase{"LocalhostPrefix", "Host: localhost.attacker.test:4711\r\n", false},
        HostCase{"LocalhostPrefixWithoutPort", "Host: localhost.attacker.test\r\n", false},
        HostCase{"LoopbackPrefix", "Host: 127.0.0.1.attacker.test:4711\r\n", false},
        HostCase{"WrongPort", "Host: localhost:4712\r\n", false},
        HostCase{"WrongPortOnLoopback", "Host: 127.0.0.1:80\r\n", false},
        HostCase{"EmptyPort", "Host: localhost:\r\n", false},
        HostCase{"PortNotExactly", "Host: localhost:04711\r\n", false},
        HostCase{"OtherLoopbackName", "Host: [::1]:4711\r\n", false},
        HostCase{"Empty", "Host:\r\n", false},
        HostCase{"ForeignAfterOurs", "Host: localhost:4711\r\nHost: attacker.test\r\n", false},
        HostCase{"ForeignBeforeOurs", "Host: attacker.test\r\nHost: localhost:4711\r\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A nullopt response means none is configured; body is the full page expected back.
struct BodyCase {
    const char* name;
    std::optional<std::string> response;
    std::string body;
};

void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class ResponseBody : public testing::TestWithParam<BodyCase> {};

TEST_P(ResponseBody, PutsTheScriptInPlace) {
    EXPECT_EQ(response_body("localhost", 8080, GetParam().response), GetParam().body);
}

const std::string kScript = script("localhost", 8080);

// The script goes right after every <head>. Only when there is none, a <head> holding the script
// is put before every <body>. With neither tag, that head is put in front of the text, empty text
// included. Tags match case-sensitively.
INSTANTIATE_TEST_SUITE_P(
    Oauth, ResponseBody,
    testing::Values(
        BodyCase{"Default", std::nullopt, page("localhost", 8080)},
        BodyCase{"EveryHead", "<html><head><title>t</title></head><p><head>",
                 "<html><head>" + kScript + "<title>t</title></head><p><head>" + kScript},
        BodyCase{"HeadBeatsBody", "<head></head><body>b</body>",
                 "<head>" + kScript + "</head><body>b</body>"},
        BodyCase{"EveryBody", "<body>a</body><body>",
                 "<head>" + kScript + "</head><body>a</body><head>" + kScript + "</head><body>"},
        BodyCase{"Neither", "<p>Signed in.</p>", "<head>" + kScript + "</head><p>Signed in.</p>"},
        BodyCase{"Empty", "", "<head>" + kScript + "</head>"},
        BodyCase{"TagsAreCaseSensitive", "<HEAD><BODY>",
                 "<head>" + kScript + "</head><HEAD><BODY>"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OauthRequest, ReplyCarriesTheResponseText) {
    // A configured response replaces the default page but still gets the script, with host and
    // port taken from this request: localhost and 1.
    const auto handled = handle_request(get("/", "Host: localhost:1\r\n"), 1, "<p>ok</p>");
    EXPECT_EQ(handled.reply, http_reply("<head>" + script("localhost", 1) + "</head><p>ok</p>"));
}

TEST(OauthRequest, Utf8LossyReplacesMaximalSubparts) {
    // The example of the Unicode standard's chapter on conversion (U+FFFD substitution).
    EXPECT_EQ(utf8_lossy("\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64"),
              "a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd");
    // Overlong, surrogate and out-of-range forms are one replacement per byte.
    EXPECT_EQ(utf8_lossy("\xC0\xAF|\xED\xA0\x80|\xF4\x90\x80\x80"),
              "\uFFFD\uFFFD|\uFFFD\uFFFD\uFFFD|\uFFFD\uFFFD\uFFFD\uFFFD");
    // Valid one- to four-byte forms, up to the highest code point, pass through unchanged. A
    // sequence cut off at the end of the input becomes a single replacement character.
    const std::string valid = "\x7f\u00e9\u20ac\U0010FFFF";
    EXPECT_EQ(utf8_lossy(valid), valid);
    EXPECT_EQ(utf8_lossy("\xE2\x82"), "\uFFFD");
}

// A nullopt error means the address is usable.
struct UrlCase {
    const char* address;
    std::optional<std::string> error;
};

void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.address; }

class UrlError : public testing::TestWithParam<UrlCase> {};

TEST_P(UrlError, WordsTheReason) { EXPECT_EQ(url_error(GetParam().address), GetParam().error); }

// A custom scheme and an unencoded space in the query are accepted. Each of these gets its own
// reason: a relative address, an empty host (also after user info), a port out of range or not
// numeric, an unclosed IPv6 bracket, or a space in the host.
INSTANTIATE_TEST_SUITE_P(
    Oauth, UrlError,
    testing::Values(UrlCase{"http://localhost:4711/?code=x#state", std::nullopt},
                    UrlCase{"https://127.0.0.1/cb?a=b c", std::nullopt},
                    UrlCase{"myapp://callback", std::nullopt},
                    UrlCase{"word", "relative URL without a base"},
                    UrlCase{"/cb?code=x", "relative URL without a base"},
                    UrlCase{"http://", "empty host"}, UrlCase{"http://user@/", "empty host"},
                    UrlCase{"http://a:99999", "invalid port number"},
                    UrlCase{"http://a:x/", "invalid port number"},
                    UrlCase{"http://[::1/", "invalid IPv6 address"},
                    UrlCase{"http://a b/", "invalid domain character"}));

TEST(OauthRequest, UrlErrorRefusesAnInnerNul) {
    // The length 11 keeps the NUL and the byte after it in the string; the const char* constructor
    // would stop at the NUL.
    EXPECT_TRUE(url_error(std::string("http://a/\0x", 11)).has_value());
}

struct SettingCase {
    const char* name;
    // Maps a service name to its setting as JSON text.
    std::map<std::string, std::string> settings;
    std::optional<std::string> response;
};

void PrintTo(const SettingCase& c, std::ostream* os) { *os << c.name; }

class ConfiguredResponse : public testing::TestWithParam<SettingCase> {};

TEST_P(ConfiguredResponse, TakesOnlyText) {
    EXPECT_EQ(configured_response(GetParam().settings), GetParam().response);
}

// Only a JSON string under the key oauth counts, and it comes back unquoted. Another key, an
// object, a number, null or text that is not JSON all give nullopt.
INSTANTIATE_TEST_SUITE_P(
    Oauth, ConfiguredResponse,
    testing::Values(SettingCase{"None", {}, std::nullopt},
                    SettingCase{"Text", {{"oauth", R"("<p>hi</p>")"}}, "<p>hi</p>"},
                    SettingCase{"OtherService", {{"window-state", R"("x")"}}, std::nullopt},
                    SettingCase{"Object", {{"oauth", R"({"response":"x"})"}}, std::nullopt},
                    SettingCase{"Number", {{"oauth", "1"}}, std::nullopt},
                    SettingCase{"Null", {{"oauth", "null"}}, std::nullopt},
                    SettingCase{"NotJson", {{"oauth", "<p>"}}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- real listeners ---------------------------------------------------------

// Collects a listener's events; knows when the listener has ended, because the
// listener drops its emit function (and with it the token) when its thread ends.
class Events {
public:
    // Each callback holds copies of the shared state and the token, so the token lives as long as
    // any callback the listener keeps. Events are appended under the mutex and wake wait_for_one.
    Emit emit() {
        return [state = state_, token = token_](std::string event, std::string payload) {
            std::lock_guard lock(state->mutex);
            state->events.emplace_back(std::move(event), std::move(payload));
            state->changed.notify_all();
        };
    }

    // True once the listener's thread has ended, by the watchdog at the latest.
    bool listener_ended() {
        // Releases this object's own token first, so that only callbacks the listener still holds
        // keep it alive. A weak_ptr cannot signal its expiry, so the loop polls it every 5 ms.
        const std::weak_ptr<int> token = token_;
        token_.reset();
        const auto deadline = std::chrono::steady_clock::now() + kWatchdog;
        while (!token.expired()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    std::vector<std::pair<std::string, std::string>> wait_for_one(
        std::chrono::steady_clock::duration limit = kWatchdog) {
        std::unique_lock lock(state_->mutex);
        // Returns whatever has arrived once the first event is in or the limit passes. An empty
        // result therefore means the wait timed out; later events are not waited for.
        state_->changed.wait_for(lock, limit, [&] { return !state_->events.empty(); });
        return state_->events;
    }

    // Returns a copy, so callers can inspect it while the listener keeps emitting.
    std::vector<std::pair<std::string, std::string>> seen() {
        std::lock_guard lock(state_->mutex);
        return state_->events;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::pair<std::string, std::string>> events;
    };
    // Shared with every callback, so the listener can still emit after this object is gone.
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::shared_ptr<int> token_ = std::make_shared<int>();
};

// A client socket with receive and send timeouts as watchdogs.
class Client {
public:
    explicit Client(std::uint16_t port, std::chrono::microseconds watchdog = kWatchdog)
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        // A zero timeout would mean none.
        const auto us = std::max<std::chrono::microseconds::rep>(watchdog.count(), 1);
        // For example, 10 s is 10000000 µs, which gives 10 seconds and 0 microseconds, and 200 ms
        // gives 0 seconds and 200000 microseconds.
        const timeval limit{static_cast<time_t>(us / 1000000),
                            static_cast<suseconds_t>(us % 1000000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The connect blocks. On failure errno is kept, so port_closed can tell a refusal apart
        // from any other error.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        error_ = connected_ ? 0 : errno;
    }
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }
    int error() const { return error_; }

    // Whether the listener has closed the connection (or sent something) by now.
    bool readable() const {
        // A zero timeout makes poll only look, never wait. Readiness covers both received data and
        // the end of the stream.
        pollfd ready{fd_, POLLIN, 0};
        return ::poll(&ready, 1, 0) == 1;
    }

    void send(std::string_view bytes) {
        // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE; a
        // short send fails the test.
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }

    // Everything up to the listener's close; nullopt when the watchdog fired.
    std::optional<std::string> receive_all() {
        // Reads until an orderly close. A reset also counts as a close and returns what came
        // before it, while a timeout or any other error gives nullopt. So "" means closed without
        // a reply.
        std::string all;
        char buffer[4096];
        for (;;) {
            const auto got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got == 0) return all;
            if (got < 0) return errno == ECONNRESET ? std::optional(all) : std::nullopt;
            all.append(buffer, static_cast<std::size_t>(got));
        }
    }

    // Closes with a reset, as a browser that gives up on a connection may.
    void abort() {
        // A linger of zero seconds makes close discard unsent data and send a reset instead of the
        // normal shutdown. fd_ is set to -1 so the destructor does not close the descriptor a
        // second time.
        const linger hard{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(std::exchange(fd_, -1));
    }

private:
    int fd_;
    bool connected_ = false;
    int error_ = 0;
};

// Gives nullopt when the connect fails or the reply does not end before the watchdog; otherwise
// the listener's whole reply.
std::optional<std::string> round_trip(std::uint16_t port, std::string_view request,
                                      std::chrono::microseconds watchdog = kWatchdog) {
    Client client(port, watchdog);
    if (!client.connected()) return std::nullopt;
    client.send(request);
    return client.receive_all();
}

// True once connections to the port are refused, by the watchdog at the latest.
bool port_closed(std::uint16_t port) {
    const auto deadline = std::chrono::steady_clock::now() + kWatchdog;
    while (std::chrono::steady_clock::now() < deadline) {
        // Each try opens a socket and closes it at once. Any other error, such as a timeout, keeps
        // the loop waiting.
        if (Client(port).error() == ECONNREFUSED) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// Holds a loopback port for the length of a test.
class TakenPort {
public:
    // Binding port 0 lets the system pick a free loopback port, which getsockname reads back.
    // port_ stays 0 if any step fails, and the tests assert against that. Nothing ever accepts, so
    // connections only queue.
    TakenPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(fd_, 1) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    ~TakenPort() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

    // Whether a connection has arrived that nobody accepted yet.
    bool connection_waiting() const {
        // On a listening socket, POLLIN means a connection is queued for accept.
        pollfd ready{fd_, POLLIN, 0};
        return ::poll(&ready, 1, 0) == 1;
    }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

class OauthListener : public testing::Test {
protected:
    // The default idle limit is 2 s. On failure the error is recorded and 0 is returned, so the
    // later steps fail visibly instead of reaching some other port.
    std::uint16_t start_listener(ListenerConfig config = {}, std::chrono::milliseconds idle = 2s) {
        auto port = start(std::move(config), events_.emit(), idle);
        EXPECT_TRUE(port.ok()) << port.error();
        return port.ok() ? *port : 0;
    }

    Events events_;
};

TEST_F(OauthListener, BindsAFreePortWhenNoneOrZeroIsGiven) {
    // Both a missing port list and a list holding only 0 must end up on a system-chosen port.
    for (auto ports : {std::optional<std::vector<std::uint16_t>>{},
                       std::optional<std::vector<std::uint16_t>>{{0}}}) {
        const auto port = start_listener({ports, std::nullopt});
        ASSERT_NE(port, 0);
        EXPECT_EQ(round_trip(port, get("/", "Host: localhost\r\n")),
                  http_reply(page("localhost", port)));
        EXPECT_TRUE(cancel(port).ok());
        EXPECT_TRUE(port_closed(port));
    }
}

TEST_F(OauthListener, TakesTheFirstPortThatBinds) {
    TakenPort taken;
    ASSERT_NE(taken.port(), 0);
    // The occupied port fails to bind, so the listener moves on to 0 and gets a fresh port.
    const auto port = start_listener({std::vector<std::uint16_t>{taken.port(), 0}, std::nullopt});
    EXPECT_NE(port, 0);
    EXPECT_NE(port, taken.port());
    EXPECT_TRUE(cancel(port).ok());
}

TEST_F(OauthListener, RejectsWhenNoPortBinds) {
    TakenPort taken;
    ASSERT_NE(taken.port(), 0);
    struct {
        std::vector<std::uint16_t> ports;
        std::string error;
    } cases[] = {{{taken.port()}, "Address already in use (os error 98)"},
                 {{}, "could not resolve to any addresses"}};
    // An occupied port reports the system's bind error. An empty list, unlike a missing one, is
    // refused with a resolve error.
    for (const auto& c : cases) {
        // Calls start directly, since start_listener would count the failure as a test error.
        const auto port = start({c.ports, std::nullopt}, events_.emit());
        ASSERT_FALSE(port.ok());
        EXPECT_EQ(port.error(), c.error);
    }
}

TEST_F(OauthListener, ServesThePageUnderTheHostTheBrowserUsed) {
    const auto port = start_listener();
    const std::string local = "localhost:" + std::to_string(port);
    const std::string loopback = "127.0.0.1:" + std::to_string(port);
    struct {
        std::string headers;
        const char* script_host;
    } cases[] = {{"Host: " + local + "\r\n", "localhost"},
                 {"Host: " + loopback + "\r\n", "127.0.0.1"},
                 {"host: " + local + "\r\n", "127.0.0.1"}};
    for (const auto& c : cases) {
        EXPECT_EQ(round_trip(port, get("/?code=x&state=y", c.headers)),
                  http_reply(page(c.script_host, port)))
            << c.headers;
    }
    // The callback without its header is just another request.
    EXPECT_EQ(round_trip(port, get("/cb")), http_reply(page("127.0.0.1", port)));
    // None of these requests carry Full-Url, so none of them produce an event.
    EXPECT_TRUE(events_.seen().empty());
    EXPECT_TRUE(cancel(port).ok());
}

TEST_F(OauthListener, ServesTheConfiguredResponse) {
    // A configured response replaces the default page text.
    const auto port = start_listener({std::nullopt, "<body>Done.</body>"});
    EXPECT_EQ(round_trip(port, get("/", "Host: localhost\r\n")),
              http_reply("<head>" + script("localhost", port) + "</head><body>Done.</body>"));
    EXPECT_TRUE(cancel(port).ok());
}

TEST_F(OauthListener, DeliversTheReportedAddressOnceAndCloses) {
    struct {
        std::string value;
        std::string event;
        std::string payload;
    } cases[] = {
        {"http://localhost:1/?code=x#frag", "oauth://url", "http://localhost:1/?code=x#frag"},
        {"signed-in", "oauth://invalid-url", "relative URL without a base"},
        {"http://a:99999/", "oauth://invalid-url", "invalid port number"}};
    // Each case gets its own events and its own listener, since a listener ends after its first
    // address.
    for (const auto& c : cases) {
        Events events;
        auto started = start({}, events.emit());
        ASSERT_TRUE(started.ok());
        const auto port = *started;
        // A callback gets no reply; its connection is only closed.
        EXPECT_EQ(round_trip(port, get("/cb", "Full-Url: " + c.value + "\r\n")), "");
        using Event = std::pair<std::string, std::string>;
        EXPECT_EQ(events.wait_for_one(), (std::vector<Event>{{c.event, c.payload}}));
        // After the event the listener's thread ends and its port closes. The event count is
        // checked again afterward, to show that no second event followed.
        EXPECT_TRUE(events.listener_ended());
        EXPECT_TRUE(port_closed(port));
        EXPECT_EQ(events.seen().size(), 1u);
    }
}

TEST_F(OauthListener, ClosesWithoutEventOnStop) {
    struct {
        const char* name;
        std::optional<std::string> request;  // none: cancel
    } cases[] = {{"empty address", get("/cb", "Full-Url:\r\n")},
                 {"exit", get("/exit")},
                 {"cancel", std::nullopt}};
    // An empty Full-Url, /exit and cancel all end the listener, and none of them emits an event.
    for (const auto& c : cases) {
        Events events;
        auto started = start({}, events.emit());
        ASSERT_TRUE(started.ok());
        const auto port = *started;
        if (c.request) {
            EXPECT_EQ(round_trip(port, *c.request), "") << c.name;  // no reply
        } else {
            EXPECT_TRUE(cancel(port).ok());
        }
        EXPECT_TRUE(events.listener_ended()) << c.name;
        EXPECT_TRUE(events.seen().empty()) << c.name;
        EXPECT_TRUE(port_closed(port)) << c.name;
    }
}

TEST_F(OauthListener, SecondCancelIsRefused) {
    const auto port = start_listener();
    ASSERT_TRUE(cancel(port).ok());
    ASSERT_TRUE(port_closed(port));
    // Once the port is closed, cancel cannot connect and returns the system's refusal text.
    const auto again = cancel(port);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "Connection refused (os error 111)");
}

TEST_F(OauthListener, CancelReachesOnlyListenersOfThisProcess) {
    // Someone else's server on a loopback port: not even a connection reaches it.
    TakenPort other;
    ASSERT_NE(other.port(), 0);
    const auto refused = cancel(other.port());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Connection refused (os error 111)");
    // The refusal came without any connection reaching the held socket, so it was not that
    // socket's answer.
    EXPECT_FALSE(other.connection_waiting());
}

TEST_F(OauthListener, PortReusedAtOnceBelongsToTheNewListener) {
    // The page starts its next listener on the same port as soon as it hears of the address.
    Events first;
    auto started = start({}, first.emit());
    ASSERT_TRUE(started.ok());
    const auto port = *started;
    EXPECT_EQ(round_trip(port, get("/cb", "Full-Url: http://a/\r\n")), "");
    ASSERT_EQ(first.wait_for_one().size(), 1u);
    // The new start succeeds on the same port right after the first listener's event, before that
    // listener is confirmed ended.
    const auto again = start_listener({std::vector<std::uint16_t>{port}, std::nullopt});
    ASSERT_EQ(again, port);
    EXPECT_TRUE(first.listener_ended());
    // Only the new listener is still there, so cancel must reach it and end it.
    EXPECT_TRUE(cancel(port).ok());
    EXPECT_TRUE(events_.listener_ended());
}

TEST_F(OauthListener, UnreadableRequestGetsNoReplyAndListenerGoesOn) {
    const auto port = start_listener();
    for (const auto& request :
         {get("/", header_lines(17)), std::string("\x16\x03\x01 not http\r\n\r\n")}) {
        EXPECT_EQ(round_trip(port, request), "");
    }
    EXPECT_EQ(round_trip(port, get("/")), http_reply(page("127.0.0.1", port)));
    EXPECT_TRUE(cancel(port).ok());
    EXPECT_TRUE(events_.listener_ended());
    EXPECT_TRUE(events_.seen().empty());
}

TEST_F(OauthListener, IdleConnectionDoesNotHoldUpTheNextRequest) {
    // A 200 ms idle limit, so the idle connection is closed long before the client's watchdog.
    const auto port = start_listener({}, 200ms);
    Client idle(port);
    ASSERT_TRUE(idle.connected());
    // Answered while the idle one is still open; that one ends at its deadline.
    EXPECT_EQ(round_trip(port, get("/")), http_reply(page("127.0.0.1", port)));
    // Returns once the idle limit closes the connection, with no bytes sent on it.
    EXPECT_EQ(idle.receive_all(), "");  // closed without a reply
    EXPECT_TRUE(cancel(port).ok());
}

TEST_F(OauthListener, ForeignHostIsDroppedAndListenerGoesOn) {
    const auto port = start_listener();
    // A foreign host name that carries the listener's own port.
    const std::string foreign = "Host: localhost.attacker.test:" + std::to_string(port) + "\r\n";
    for (const auto& request :
         {get("/cb", foreign + "Full-Url: http://attacker.test/\r\n"),
          get("/cb", foreign + "Full-Url:\r\n"), get("/exit", foreign), get("/", foreign)}) {
        EXPECT_EQ(round_trip(port, request), "") << request;  // closed without a reply
    }
    EXPECT_TRUE(events_.seen().empty());
    const std::string own = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    // The same listener still serves its own host afterward and reports the address.
    EXPECT_EQ(round_trip(port, get("/cb", own + "Full-Url: http://localhost/?code=x\r\n")), "");
    using Event = std::pair<std::string, std::string>;
    EXPECT_EQ(events_.wait_for_one(),
              (std::vector<Event>{{"oauth://url", "http://localhost/?code=x"}}));
}

TEST_F(OauthListener, IdleConnectionsDoNotDelayTheCallback) {
    // The real idle limit: served one after another, these would take 200 s.
    const auto port = start_listener({}, kIdleTimeout);
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 100; ++i) {
        idle.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(idle.back()->connected());
    }
    // A 3 s budget for the whole exchange. left() passes what remains as each client's timeout, so
    // a listener that handled the idle connections one by one would fail it.
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    const auto left = [&] {
        return std::chrono::duration_cast<std::chrono::microseconds>(
            deadline - std::chrono::steady_clock::now());
    };
    const std::string host = "Host: localhost:" + std::to_string(port) + "\r\n";
    EXPECT_EQ(round_trip(port, get("/?code=x", host), left()), http_reply(page("localhost", port)));
    EXPECT_EQ(round_trip(port, get("/cb", host + "Full-Url: http://localhost/?code=x\r\n"), left()),
              "");
    using Event = std::pair<std::string, std::string>;
    // Clamped at zero in case the budget is already spent when this line is reached.
    EXPECT_EQ(events_.wait_for_one(std::max(left(), std::chrono::microseconds(0))),
              (std::vector<Event>{{"oauth://url", "http://localhost/?code=x"}}));
}

TEST_F(OauthListener, ConnectionFloodClosesTheLongestIdleFirst) {
    // Idle limit far beyond the test: only the bound on connections closes any.
    const auto port = start_listener({}, 10min);
    std::vector<std::unique_ptr<Client>> flood;
    // Twenty connections beyond the listener's bound, each held open and idle.
    for (std::size_t i = 0; i < kMaxConnections + 20; ++i) {
        flood.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(flood.back()->connected());
    }
    EXPECT_EQ(round_trip(port, get("/")), http_reply(page("127.0.0.1", port)));
    // The oldest connection was closed to make room for the newer ones.
    EXPECT_EQ(flood.front()->receive_all(), "");  // closed without a reply
    EXPECT_FALSE(flood.back()->readable());       // still open, still waited for
    EXPECT_TRUE(cancel(port).ok());
    EXPECT_TRUE(events_.listener_ended());
}

TEST_F(OauthListener, BrowserGoneBeforeTheReplyIsNoHarm) {
    const auto port = start_listener();
    // With a request read, and without one (the reset itself is then the read's error).
    for (const auto& request : {get("/"), std::string()}) {
        Client gone(port);
        ASSERT_TRUE(gone.connected());
        if (!request.empty()) gone.send(request);
        gone.abort();
    }
    // Had a reply to a reset connection raised SIGPIPE, this process would be gone.
    EXPECT_EQ(round_trip(port, get("/")), http_reply(page("127.0.0.1", port)));
    EXPECT_TRUE(cancel(port).ok());
}

TEST_F(OauthListener, ListenersAreIndependent) {
    Events first, second;
    auto a = start({}, first.emit());
    auto b = start({}, second.emit());
    // Two listeners run at once, each on its own port with its own events.
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(round_trip(*b, get("/cb", "Full-Url: http://b/\r\n")), "");
    using Event = std::pair<std::string, std::string>;
    EXPECT_EQ(second.wait_for_one(), (std::vector<Event>{{"oauth://url", "http://b/"}}));
    // The first listener still serves after the second has taken its address and ended.
    EXPECT_EQ(round_trip(*a, get("/")), http_reply(page("127.0.0.1", *a)));
    EXPECT_TRUE(cancel(*a).ok());
    EXPECT_TRUE(first.listener_ended());
    // The other listener's event never reaches this listener's events.
    EXPECT_TRUE(first.seen().empty());
}

// ---- the bridge service -------------------------------------------------------

// The service needs of the application only its configuration.
class ConfigOnlyApp final : public shell::App {
public:
    // Only the service settings are filled in; the rest of the context is left at its defaults.
    explicit ConfigOnlyApp(std::map<std::string, std::string> service_settings) {
        context_.service_settings = std::move(service_settings);
    }
    const shell::ShellContext& context() const override { return context_; }
    // Every other capability fails or aborts, so any use of it by the service shows up in the
    // test.
    Result<shell::WindowHandle> build_window(shell::WindowOptions) override {
        return fail("no windows here");
    }
    shell::WindowHandle window(std::string_view) override { return nullptr; }
    Status register_shortcut(std::string_view, std::function<void()>,
                             std::function<void(std::string)>) override {
        return fail("no shortcuts here");
    }
    [[noreturn]] void exit(int) override { std::abort(); }

private:
    shell::ShellContext context_;
};

// ok and value are copied from the service's reply.
struct Answer {
    bool ok = false;
    std::string value;
};

// Runs "start" with `args`; the service answers it before returning.
Answer start_through_service(const std::string& args) {
    // The configured setting is a JSON string, so it counts as the fallback response.
    ConfigOnlyApp app(std::map<std::string, std::string>{{"oauth", R"("<p>configured</p>")"}});
    const auto service = make_service();
    service->init(app);
    Answer answer;
    bool answered = false;
    // The reply writes into locals of this frame, so it has to run before this function returns.
    shell::Reply reply([&](bool ok, std::string value) {
        answer = {ok, std::move(value)};
        answered = true;
    });
    // The arguments go in as text; the other fields are left null.
    service->command(app,
                     shell::Invoke{"start", shell::Text(args), nullptr, nullptr, reply, nullptr});
    EXPECT_TRUE(answered);
    return answer;
}

TEST(OauthService, NullConfigIsNoConfig) {
    // An absent, null or empty config, and null fields inside it, all fall back to the configured
    // setting; a response given in the config wins over it.
    const struct {
        const char* args;
        std::string response;
    } cases[] = {{R"({})", "<p>configured</p>"},
                 {R"({"config":null})", "<p>configured</p>"},
                 {R"({"config":{}})", "<p>configured</p>"},
                 {R"({"config":{"ports":null,"response":null}})", "<p>configured</p>"},
                 {R"({"config":{"response":"<p>own</p>"}})", "<p>own</p>"}};
    for (const auto& c : cases) {
        const auto answer = start_through_service(c.args);
        ASSERT_TRUE(answer.ok) << c.args << ": " << answer.value;
        // On success the reply value is the port number in decimal text.
        const auto port = static_cast<std::uint16_t>(std::stoi(answer.value));
        EXPECT_EQ(round_trip(port, get("/", "Host: localhost\r\n")),
                  http_reply("<head>" + script("localhost", port) + "</head>" + c.response))
            << c.args;
        EXPECT_TRUE(cancel(port).ok()) << c.args;
    }
}

TEST(OauthService, ConfigOfAnotherTypeIsRefused) {
    // A config that is neither an object nor null, or a ports field of the wrong type, is refused
    // with the argument error prefix.
    for (const char* args :
         {R"({"config":"x"})", R"({"config":1})", R"({"config":{"ports":"1"}})"}) {
        const auto answer = start_through_service(args);
        EXPECT_FALSE(answer.ok) << args;
        EXPECT_TRUE(answer.value.starts_with("invalid args `config` for command `start`: "))
            << answer.value;
    }
}

}  // namespace
}  // namespace wovo::oauth
