#include "oauth/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <exception>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "oauth/request.h"
#include "wovo/base/os_error.h"

namespace wovo::oauth {
namespace {

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

private:
    int fd_;
};

using Clock = std::chrono::steady_clock;

// The ports that this process's open listeners hold: cancel reaches only those.
struct Registry {
    std::mutex mutex;
    std::set<std::uint16_t> ports;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

bool registered(std::uint16_t port) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.ports.contains(port);
}

// A listener's entry in the registry, for as long as it listens.
class Registration {
public:
    explicit Registration(std::uint16_t port) : port_(port) {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        r.ports.insert(port);
    }
    Registration(Registration&& other) noexcept : port_(std::exchange(other.port_, std::nullopt)) {}
    Registration& operator=(Registration&&) = delete;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { release(); }

    void release() noexcept {
        if (!port_) return;
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        r.ports.erase(*port_);
        port_.reset();
    }

private:
    std::optional<std::uint16_t> port_;
};

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

Result<Fd> bind_loopback(std::uint16_t port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return fail(os_error_text(errno));
    // A closed listener's port must be free again at once, TIME_WAIT or not.
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const auto address = loopback(port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), SOMAXCONN) != 0) {
        return fail(os_error_text(errno));
    }
    return fd;
}

// False once the peer is gone or stopped reading; MSG_NOSIGNAL keeps a
// closed peer from killing the process with SIGPIPE.
bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Serves all its connections from one thread: one poll() waits for the
// listening socket and every open connection at once, so no connection,
// however slow, holds up another.
class Listener {
public:
    Listener(Fd socket, Registration registration, std::uint16_t port,
             std::optional<std::string> response, Emit emit, std::chrono::milliseconds idle)
        : socket_(std::move(socket)),
          registration_(std::move(registration)),
          port_(port),
          response_(std::move(response)),
          emit_(std::move(emit)),
          // Bounded so that a deadline never overflows the clock.
          idle_(std::clamp(idle, std::chrono::milliseconds::zero(),
                           std::chrono::milliseconds(INT_MAX))) {}

    void run() noexcept {
        try {
            serve();
        } catch (...) {
            // Only allocation can fail here; the listener ends, its sockets close.
        }
    }

private:
    struct Connection {
        Fd fd;
        Clock::time_point deadline;  // closed without a reply when nothing happened by then
        std::string reply;           // bytes still to send; empty while the request is awaited
    };

    void serve() {
        std::vector<pollfd> polled;
        for (;;) {
            polled.clear();
            const bool accepting = Clock::now() >= accept_paused_until_;
            polled.push_back({accepting ? socket_.get() : -1, POLLIN, 0});
            for (const auto& c : connections_) {
                polled.push_back(
                    {c.fd.get(), static_cast<short>(c.reply.empty() ? POLLIN : POLLOUT), 0});
            }
            if (::poll(polled.data(), polled.size(), poll_timeout(accepting)) < 0) {
                if (errno != EINTR) ::poll(nullptr, 0, 100);  // out of memory: retry later
                continue;
            }

            const auto now = Clock::now();
            for (std::size_t i = 0; i < connections_.size(); ++i) {
                auto& connection = connections_[i];
                if (polled[i + 1].revents != 0) {
                    auto handled = serve_ready(connection, now);
                    if (handled.kind != Handled::Kind::Nothing) return finish(std::move(handled));
                } else if (now >= connection.deadline) {
                    connection.fd.reset();
                }
            }
            std::erase_if(connections_, [](const Connection& c) { return !c.fd.valid(); });
            if (polled[0].revents != 0) accept_pending(now);
        }
    }

    // Until the earliest deadline; forever without connections.
    int poll_timeout(bool accepting) const {
        auto next = Clock::time_point::max();
        for (const auto& c : connections_) next = std::min(next, c.deadline);
        if (!accepting) next = std::min(next, accept_paused_until_);
        if (next == Clock::time_point::max()) return -1;
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
        return static_cast<int>(std::clamp<decltype(wait)>(wait, 0, INT_MAX));
    }

    void accept_pending(Clock::time_point now) {
        // Bounded, so that a flood cannot keep the loop from serving.
        for (std::size_t i = 0; i < kMaxConnections; ++i) {
            Fd fd(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!fd.valid()) {
                // Out of descriptors or memory: the connection stays queued, so
                // pause rather than spin on it.
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    accept_paused_until_ = now + std::chrono::milliseconds(100);
                }
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            if (connections_.size() >= kMaxConnections) {
                // The earliest deadline belongs to the connection idle longest.
                connections_.erase(
                    std::ranges::min_element(connections_, {}, &Connection::deadline));
            }
            connections_.push_back({std::move(fd), now + idle_, {}});
        }
    }

    // A connection whose socket is ready: its request read once, or more of
    // its reply sent. Closes it when done with it.
    Handled serve_ready(Connection& connection, Clock::time_point now) {
        const int fd = connection.fd.get();
        if (!connection.reply.empty()) {
            send_reply(connection, now);
            return {};
        }
        std::array<char, kMaxRequestBytes> buffer;
        ssize_t got;
        do {
            got = ::recv(fd, buffer.data(), buffer.size(), 0);
        } while (got < 0 && errno == EINTR);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {};  // not ready after all
        // After a read error the request is what was read: nothing.
        const std::string_view data(buffer.data(), got > 0 ? static_cast<std::size_t>(got) : 0);
        auto handled = handle_request(data, port_, response_);
        if (handled.reply.empty()) {
            connection.fd.reset();
        } else {
            connection.reply = std::move(handled.reply);
            send_reply(connection, now);
        }
        return handled;
    }

    void send_reply(Connection& connection, Clock::time_point now) {
        const int fd = connection.fd.get();
        std::string& rest = connection.reply;
        while (!rest.empty()) {
            const auto sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) continue;
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // The rest waits for room; a peer that stops reading is
                // closed at its deadline like an idle one.
                connection.deadline = now + idle_;
                return;
            }
            if (sent <= 0) {  // the browser went away: nothing to tell anyone
                connection.fd.reset();
                return;
            }
            rest.erase(0, static_cast<std::size_t>(sent));
        }
        // Closing with unread bytes would reset the connection, and a reset
        // can make the browser drop the page it has not yet read.
        std::array<char, 4096> sink;
        for (int i = 0; i < 64 && ::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT) > 0; ++i) {
        }
        connection.fd.reset();
    }

    void finish(Handled handled) {
        // Leave the registry before the port is free, so that a listener that
        // binds it next is not struck out by this one; free the port before
        // the page hears of it, so that it may start a listener there at once.
        registration_.release();
        socket_.reset();
        connections_.clear();
        if (handled.kind == Handled::Kind::Address && !handled.address.empty()) {
            deliver(std::move(handled.address));
        }
    }

    void deliver(std::string address) {
        const auto error = url_error(address);
        try {
            if (error) {
                emit_(std::string(kInvalidUrlEvent), *error);
            } else {
                emit_(std::string(kUrlEvent), std::move(address));
            }
        } catch (...) {
            // A failure to deliver is dropped.
        }
    }

    Fd socket_;
    Registration registration_;  // declared after the socket: released before it closes
    std::uint16_t port_;
    std::optional<std::string> response_;
    Emit emit_;
    std::chrono::milliseconds idle_;
    std::vector<Connection> connections_;  // in the order accepted
    Clock::time_point accept_paused_until_{};
};

}  // namespace

Result<std::uint16_t> start(ListenerConfig config, Emit emit,
                            std::chrono::milliseconds idle_timeout) {
    if (config.ports && config.ports->empty()) return fail("could not resolve to any addresses");
    const auto ports = config.ports.value_or(std::vector<std::uint16_t>{0});

    std::optional<Fd> socket;
    std::string error;
    for (const auto port : ports) {
        auto bound = bind_loopback(port);
        if (bound) {
            socket = std::move(*bound);
            break;
        }
        error = std::move(bound.error());
    }
    if (!socket) return fail(std::move(error));

    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(socket->get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return fail(os_error_text(errno));
    }
    const std::uint16_t port = ntohs(address.sin_port);

    // The thread owns the listener and nobody joins it; if it cannot start,
    // the listener is destroyed with it and the port is free again.
    try {
        std::thread([listener = Listener(std::move(*socket), Registration(port), port,
                                         std::move(config.response), std::move(emit),
                                         idle_timeout)]() mutable {
            listener.run();
        }).detach();
    } catch (const std::system_error& e) {
        // Threads fail to start for a system reason (EAGAIN), given as errno.
        return fail(os_error_text(e.code().value()));
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return port;
}

Status cancel(std::uint16_t port) {
    // Whatever else listens on a loopback port, a page has no business
    // connecting to it: to the page, nobody of ours listens there.
    if (!registered(port)) return fail(os_error_text(ECONNREFUSED));
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return fail(os_error_text(errno));
    const auto address = loopback(port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return fail(os_error_text(errno));
    }
    if (!send_all(fd.get(), kStopMarker)) return fail(os_error_text(errno));
    return {};
}

std::optional<std::string> response_setting(const std::optional<nlohmann::json>& setting) {
    if (setting && setting->is_string()) return setting->get<std::string>();
    return std::nullopt;
}

std::optional<std::string> configured_response(
    const std::map<std::string, std::string>& service_settings) {
    const auto entry = service_settings.find(std::string(kServiceName));
    if (entry == service_settings.end()) return std::nullopt;
    auto value = nlohmann::json::parse(entry->second, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return response_setting(std::move(value));
}

}  // namespace wovo::oauth
