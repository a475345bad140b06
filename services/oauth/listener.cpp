#include "oauth/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "download.h"
#include "oauth/request.h"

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

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

Result<Fd> bind_loopback(std::uint16_t port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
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

class Listener {
public:
    Listener(Fd socket, std::uint16_t port, std::optional<std::string> response, Emit emit,
             std::chrono::milliseconds idle_timeout)
        : socket_(std::move(socket)),
          port_(port),
          response_(std::move(response)),
          emit_(std::move(emit)),
          idle_ms_(static_cast<int>(
              std::clamp<std::chrono::milliseconds::rep>(idle_timeout.count(), 0, INT_MAX))) {}

    void run() noexcept {
        try {
            serve();
        } catch (...) {
            // Only allocation can fail here; the listener ends, its socket closes.
        }
    }

private:
    void serve() {
        for (;;) {
            Fd connection(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection.valid()) {
                // Out of descriptors or memory: the connection stays queued, so
                // pause rather than spin on it.
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    ::poll(nullptr, 0, 100);
                }
                continue;
            }
            auto handled = serve_connection(connection.get());
            connection.reset();
            if (handled.kind == Handled::Kind::Nothing) continue;

            // Free the port before the page hears of it, so that it may start
            // a listener on the same port right away.
            socket_.reset();
            if (handled.kind == Handled::Kind::Address && !handled.address.empty()) {
                deliver(std::move(handled.address));
            }
            return;
        }
    }

    Handled serve_connection(int fd) {
        pollfd ready{fd, POLLIN, 0};
        int polled;
        do {
            polled = ::poll(&ready, 1, idle_ms_);
        } while (polled < 0 && errno == EINTR);
        if (polled == 0) return {};

        std::array<char, kMaxRequestBytes> buffer;
        ssize_t got = -1;
        if (polled > 0) {
            do {
                got = ::recv(fd, buffer.data(), buffer.size(), 0);
            } while (got < 0 && errno == EINTR);
        }
        // After a read error the request is what was read: nothing.
        const std::string_view data(buffer.data(), got > 0 ? static_cast<std::size_t>(got) : 0);
        auto handled = handle_request(data, port_, response_);
        if (!handled.reply.empty()) reply(fd, handled.reply);
        return handled;
    }

    void reply(int fd, std::string_view bytes) const {
        // A peer that stops reading must not hold the listener either.
        const timeval limit{idle_ms_ / 1000, (idle_ms_ % 1000) * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (!send_all(fd, bytes)) return;  // the browser went away: nothing to tell anyone
        // Closing with unread bytes would reset the connection, and a reset
        // can make the browser drop the page it has not yet read.
        std::array<char, 4096> sink;
        for (int i = 0; i < 64 && ::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT) > 0; ++i) {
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
    std::uint16_t port_;
    std::optional<std::string> response_;
    Emit emit_;
    int idle_ms_;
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
        std::thread([listener = Listener(std::move(*socket), port, std::move(config.response),
                                         std::move(emit), idle_timeout)]() mutable {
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
