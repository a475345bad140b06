// The network fetcher and the URL download command, against a small HTTP server on 127.0.0.1.
#include "downloads/http_fetch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "downloads/downloads.h"
#include "downloads/notices.h"
#include "scoped_env.h"
#include "temp_files.h"

namespace wovo {
namespace {
namespace fs = std::filesystem;
using namespace wovo::testing;
using namespace std::chrono_literals;

// Watchdog for every wait: a broken fetcher fails the test instead of hanging it.
constexpr auto kWatchdog = 60s;

// Fills the body with the low byte of an xorshift32 state advanced once per byte from a fixed
// seed, so the bytes depend only on their position: the server and the test compute the same
// content on their own, body_of_size(n) is a prefix of body_of_size(m) for n < m, and size 0 gives
// an empty string.
std::string body_of_size(std::size_t size) {
    std::string body(size, '\0');
    std::uint32_t x = 2463534242u;
    for (auto& c : body) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xff);
    }
    return body;
}

// One thread per connection, one response per connection. Paths:
//   /file/N        200 with N pseudo-random bytes
//   /missing       404 Not Found with an HTML body
//   /noreason      503 with an empty reason phrase
//   /redirect/K    302 to /redirect/K-1; /redirect/0 answers 200 "arrived"
//   /drop          200 announcing 1 MB, then closes after 1000 bytes
//   /headers       200 echoing the request head
//   /hang          200 announcing 10 bytes, then waits until the server stops
class TestServer {
public:
    // Binds to port 0 on loopback so the kernel picks a free port, which getsockname reads back
    // into port_. The stop pipe is created before the acceptor thread starts because accept_loop
    // polls it from its first iteration.
    TestServer() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) ||
            ::listen(listen_fd_, 128)) {
            throw std::runtime_error("test server cannot listen");
        }
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    // Shutdown order matters: setting stopping_ and notifying releases /hang handlers blocked on
    // changed_, and the pipe write wakes accept_loop's poll. The acceptor is joined before
    // connections_ is walked, since the acceptor is the only thread that appends to it. The
    // sockets are closed only after every thread has finished.
    ~TestServer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        // The result is ignored; one byte in the pipe is enough to make its read end readable.
        [[maybe_unused]] auto n = ::write(stop_pipe_[1], "x", 1);
        acceptor_.join();
        for (auto& t : connections_) t.join();
        ::close(listen_fd_);
        ::close(stop_pipe_[0]);
        ::close(stop_pipe_[1]);
    }

    // The path is appended verbatim, so it must start with '/'.
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Connection threads update the counters, so the accessors take the same mutex.
    int requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::string last_head() {
        std::lock_guard lock(mutex_);
        return last_head_;
    }
    // Waits (bounded) until `count` requests for /hang are being held open.
    bool wait_for_hanging(int count) {
        // Returns false once kWatchdog elapses; connection threads notify changed_ each time
        // hanging_ grows.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kWatchdog, [&] { return hanging_ >= count; });
    }

private:
    // Waits on the listening socket and the stop pipe with no timeout. A failed poll, for example
    // one interrupted by a signal, just retries. Each accepted connection gets its own thread,
    // which closes the socket once serve returns.
    void accept_loop() {
        for (;;) {
            pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            // Stop is checked before accepting, so a stop request ends the loop even while
            // connections are pending.
            if (fds[1].revents != 0) return;
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            connections_.emplace_back([this, fd] {
                serve(fd);
                ::close(fd);
            });
        }
    }

    // Loops because send may take only part of the data. MSG_NOSIGNAL turns a peer that has closed
    // into an error return instead of SIGPIPE, and any error silently abandons the rest.
    static void send_all(int fd, std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // extra must end in CRLF; the final CRLF ends the head. For example, head("503 ", 1) yields
    // "HTTP/1.1 503 \r\nContent-Length: 1\r\nConnection: close\r\n\r\n", a status line with an
    // empty reason phrase.
    static std::string head(const std::string& status, std::size_t length,
                            const std::string& extra = "") {
        return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(length) +
               "\r\nConnection: close\r\n" + extra + "\r\n";
    }

    // Reads until the blank line that ends the request head; any request body is ignored. The path
    // is the text between the first and second spaces, so "GET /file/10 HTTP/1.1" gives
    // "/file/10". The request is counted and its head stored before any reply, so /headers echoes
    // its own request.
    void serve(int fd) {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        const auto first_space = request.find(' ');
        const std::string path =
            request.substr(first_space + 1, request.find(' ', first_space + 1) - first_space - 1);
        {
            std::lock_guard lock(mutex_);
            ++requests_;
            // Keeps the head including its terminating blank line, and drops anything that arrived
            // after it.
            last_head_ = request.substr(0, request.find("\r\n\r\n") + 4);
        }

        if (path.starts_with("/file/")) {
            // The size is the digits after "/file/", so "/file/300005" sends 300005 bytes.
            const std::string body = body_of_size(std::stoul(path.substr(6)));
            send_all(fd, head("200 OK", body.size()) + body);
        } else if (path == "/missing") {
            const std::string body = "<html><body>Not here</body></html>";
            send_all(fd, head("404 Not Found", body.size(), "Content-Type: text/html\r\n") + body);
        } else if (path == "/noreason") {
            // The trailing space in "503 " is what leaves the reason phrase empty.
            send_all(fd, head("503 ", 1) + "x");
        } else if (path.starts_with("/redirect/")) {
            // /redirect/K takes K hops of 302 before the 200, and each 302 carries the body
            // "moved", which the fetcher must not save.
            const int left = std::stoi(path.substr(10));
            if (left == 0) {
                send_all(fd, head("200 OK", 7) + "arrived");
            } else {
                const std::string to = "/redirect/" + std::to_string(left - 1);
                send_all(fd, head("302 Found", 5, "Location: " + to + "\r\n") + "moved");
            }
        } else if (path == "/drop") {
            // Announces 1000000 bytes but sends only 1000, and returning closes the socket, so the
            // client sees a body cut short.
            send_all(fd, head("200 OK", 1000000) + std::string(1000, 'd'));
        } else if (path == "/headers") {
            // last_head() takes mutex_ itself; this works only because the scope above has already
            // released the non-recursive lock.
            const std::string body = last_head();
            send_all(fd, head("200 OK", body.size()) + body);
        } else if (path == "/hang") {
            // Sends 5 of the 10 announced bytes, then counts itself and blocks on changed_ until
            // the destructor sets stopping_, keeping the transfer in flight.
            send_all(fd, head("200 OK", 10) + "12345");
            std::unique_lock lock(mutex_);
            ++hanging_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return stopping_; });
        } else {
            // Unknown paths answer 400 with an empty body.
            send_all(fd, head("400 Bad Request", 0));
        }
    }

    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    int port_ = 0;
    std::thread acceptor_;
    std::vector<std::thread> connections_;  // acceptor thread only, then the destructor

    // Guards stopping_, requests_, hanging_ and last_head_. changed_ signals both ways: handlers
    // announce hanging_ and the destructor announces stopping_.
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    int requests_ = 0;
    int hanging_ = 0;
    std::string last_head_;
};

// A port on 127.0.0.1 with nobody listening.
int closed_port() {
    // Binds to port 0 to get a port the kernel considers free, then closes the socket, so a
    // connect to that port is normally refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// ---- the fetcher -----------------------------------------------------------------------------

class FetcherTest : public ::testing::Test {
protected:
    // Each test gets its own temporary folder, removed afterwards with everything in it.
    void SetUp() override { dir_ = make_temp_dir(); }
    void TearDown() override { fs::remove_all(dir_); }

    // Fetches `url` into a fresh file; the watchdog turns a lost callback into a failure.
    std::optional<Result<HttpResponse>> fetch(HttpFetcher& fetcher, const std::string& url,
                                              const fs::path& into) {
        // The fetcher writes into a file descriptor rather than a path, so the test owns opening
        // and closing it.
        const int fd = ::open(into.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        EXPECT_GE(fd, 0);
        // The callback holds the promise through a shared pointer, so the promise stays alive for
        // as long as the fetcher keeps the callback, on whatever thread it runs.
        auto promise = std::make_shared<std::promise<Result<HttpResponse>>>();
        auto future = promise->get_future();
        fetcher.fetch(url, fd, [promise](Result<HttpResponse> r) { promise->set_value(r); });
        if (future.wait_for(kWatchdog) != std::future_status::ready) {
            ADD_FAILURE() << "no completion for " << url;
            return std::nullopt;  // fd leaks deliberately: the transfer may still write to it
        }
        ::close(fd);
        return future.get();
    }

    TestServer server_;
    fs::path dir_;
};

TEST_F(FetcherTest, SavesTheBodyExactly) {
    HttpFetcher fetcher;
    // Sizes 0 and 1 cover the empty and the minimal body; 3000001 spans many read chunks and ends
    // on an odd size. The comparison sits inside EXPECT_TRUE so that a failure doesn't print
    // megabytes of body.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{3'000'001}}) {
        const fs::path out = dir_ / ("body-" + std::to_string(size));
        const auto r = fetch(fetcher, server_.url("/file/" + std::to_string(size)), out);
        ASSERT_TRUE(r.has_value());
        ASSERT_TRUE(r->ok()) << r->error();
        EXPECT_EQ((*r)->status, 200);
        EXPECT_EQ((*r)->reason, "OK");
        EXPECT_TRUE(read_file(out) == body_of_size(size)) << "size " << size;
    }
}

// HTTP error statuses are successful fetches carrying a status; only the body of the final
// response may reach the file.
TEST_F(FetcherTest, ReportsStatusAndReason) {
    struct Case {
        std::string path;
        long status;
        std::string reason;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"/missing", 404, "Not Found", "<html><body>Not here</body></html>"},
        {"/noreason", 503, "", "x"},
        {"/redirect/1", 200, "OK", "arrived"},
        {"/redirect/10", 200, "OK", "arrived"},
    };
    HttpFetcher fetcher;
    for (const auto& c : cases) {
        const auto r = fetch(fetcher, server_.url(c.path), dir_ / "out");
        ASSERT_TRUE(r.has_value());
        ASSERT_TRUE(r->ok()) << c.path << ": " << r->error();
        EXPECT_EQ((*r)->status, c.status) << c.path;
        EXPECT_EQ((*r)->reason, c.reason) << c.path;
        EXPECT_EQ(read_file(dir_ / "out"), c.body) << c.path << ": redirect bodies must not leak";
    }
}

TEST_F(FetcherTest, NetworkFailuresAreErrors) {
    // Covers too many redirects, a truncated body, a refused connection, schemes other than http,
    // a missing scheme, an empty host, free text and an empty string.
    const std::vector<std::string> urls = {
        server_.url("/redirect/11"),
        server_.url("/drop"),
        "http://127.0.0.1:" + std::to_string(closed_port()) + "/file/1",
        "file:///etc/hostname",
        "ftp://127.0.0.1/x",
        "127.0.0.1:" + std::to_string(closed_port()) + "/no-scheme",
        "http://",
        "not a url",
        "",
    };
    HttpFetcher fetcher;
    for (const auto& url : urls) {
        const auto r = fetch(fetcher, url, dir_ / "out");
        ASSERT_TRUE(r.has_value());
        ASSERT_FALSE(r->ok()) << url;
        EXPECT_TRUE(r->error().starts_with("Network Error: ")) << url << ": " << r->error();
        // The prefix must be followed by some detail, not stand alone.
        EXPECT_GT(r->error().size(), std::string("Network Error: ").size()) << url;
    }
}

// The descriptor is open read-only, so the fetcher's write fails with EBADF. The expected error is
// the OS message with its errno and no "Network Error: " prefix, which sets write failures apart
// from transfer failures.
TEST_F(FetcherTest, WriteFailureIsAFileError) {
    HttpFetcher fetcher;
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    auto promise = std::make_shared<std::promise<Result<HttpResponse>>>();
    auto future = promise->get_future();
    fetcher.fetch(server_.url("/file/100000"), fd,
                  [promise](Result<HttpResponse> r) { promise->set_value(r); });
    ASSERT_EQ(future.wait_for(kWatchdog), std::future_status::ready);
    ::close(fd);
    const auto r = future.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Bad file descriptor (os error 9)");
}

TEST_F(FetcherTest, SendsOnlyTheClientDefaults) {
    HttpFetcher fetcher;
    const auto r = fetch(fetcher, server_.url("/headers"), dir_ / "out");
    ASSERT_TRUE(r.has_value() && r->ok());
    const std::string head = read_file(dir_ / "out");
    EXPECT_TRUE(head.starts_with("GET /headers HTTP/1.1\r\n")) << head;
    EXPECT_NE(head.find("\r\nAccept: */*\r\n"), std::string::npos) << head;
    for (const char* absent : {"User-Agent:", "Accept-Encoding:", "Cookie:"}) {
        EXPECT_EQ(head.find(absent), std::string::npos) << absent << " in\n" << head;
    }
}

// Three /hang transfers stall mid-body. Destroying the fetcher must call each callback exactly
// once, with a network error, before the destructor returns; the zero-timeout wait below checks
// exactly that.
TEST_F(FetcherTest, ShutdownEndsTransfersInFlight) {
    auto fetcher = std::make_unique<HttpFetcher>();
    constexpr int kCount = 3;
    std::vector<std::future<Result<HttpResponse>>> futures;
    std::vector<int> fds;
    auto calls = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < kCount; ++i) {
        fds.push_back(::open((dir_ / std::to_string(i)).c_str(),
                             O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        auto promise = std::make_shared<std::promise<Result<HttpResponse>>>();
        futures.push_back(promise->get_future());
        fetcher->fetch(server_.url("/hang"), fds.back(), [promise, calls](Result<HttpResponse> r) {
            ++*calls;
            promise->set_value(r);
        });
    }
    // Waiting until the server holds all three transfers ensures the fetcher is destroyed while
    // they are in flight, not before their connections exist.
    ASSERT_TRUE(server_.wait_for_hanging(kCount));
    fetcher.reset();  // joins the network thread
    EXPECT_EQ(calls->load(), kCount);
    for (auto& f : futures) {
        ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
        const auto r = f.get();
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().starts_with("Network Error: ")) << r.error();
    }
    for (const int fd : fds) ::close(fd);
}

// A detached worker may use the shared fetcher while the process exits: an exit handler that
// runs after static objects are destroyed stands in for it, and its download must still work.
TEST(SharedFetcherTest, OutlivesStaticDestruction) {
    // The threadsafe style runs the statement in a freshly started child process instead of a
    // plain fork, which matters because the statement starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Static so that the captureless lambda passed to std::atexit can reach it.
    static std::string url;
    EXPECT_EXIT(
        {
            url = (new TestServer)->url("/file/1000");  // kept running through the exit
            std::atexit([] {
                // Runs inside the exit handler, with its own promise and descriptor, so that it
                // relies on nothing torn down by static destruction.
                auto fetched = std::make_shared<std::promise<bool>>();
                auto future = fetched->get_future();
                const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
                HttpFetcher::shared().fetch(url, fd, [fetched](Result<HttpResponse> r) {
                    fetched->set_value(r.ok() && r->status == 200);
                });
                const bool ok =
                    future.wait_for(kWatchdog) == std::future_status::ready && future.get();
                // _Exit skips the remaining exit handlers and destructors. Code 0 means the fetch
                // returned 200, and 3 means it failed or the watchdog fired.
                std::_Exit(ok ? 0 : 3);
            });
            HttpFetcher::shared();
            std::exit(1);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---- download_file ---------------------------------------------------------------------------

struct Toasts {
    // Notice scripts can arrive on the fetcher's thread, so each append happens under the mutex.
    std::mutex mutex;
    std::vector<std::string> scripts;
};

// Builds the exact script the download code is expected to send for a message kind.
std::string notice(DownloadMessage kind) { return toast_script(get_download_message(kind)); }

class DownloadFileTest : public FetcherTest {
protected:
    // Points HOME at a temporary home whose Downloads folder receives the files, clears
    // XDG_CONFIG_HOME and pins LANG, so the outcome depends only on this folder.
    void SetUp() override {
        FetcherTest::SetUp();
        home_ = dir_ / "home";
        downloads_ = home_ / "Downloads";
        fs::create_directories(downloads_);
        env_.set("HOME", home_.string());
        env_.set("XDG_CONFIG_HOME", std::nullopt);
        env_.set("LANG", "en_US.UTF-8");
    }

    struct Outcome {
        std::optional<Status> status;  // empty when the watchdog fired
        std::vector<std::string> toasts;
    };

    // Starts a download whose notices are checked against the folder as they arrive: the start
    // notice before any request (checkable only when no other download is under way), the
    // success notice only once the file is complete.
    std::future<Status> start(const std::string& url, const std::string& filename, Toasts& toasts,
                              std::optional<fs::path> expect_saved = {},
                              std::size_t expect_size = 0, bool alone = true) {
        // toasts is captured by reference, so the caller must keep it alive until the download has
        // finished. requests_before snapshots the server count so that the start notice can be
        // shown to come before any request.
        auto promise = std::make_shared<std::promise<Status>>();
        auto future = promise->get_future();
        const int requests_before = server_.requests();
        download_file(
            {url, filename},
            [this, &toasts, requests_before, expect_saved, expect_size, alone](std::string script) {
                // With several downloads running, other requests may legitimately precede this
                // start notice, so the check is skipped unless alone is set.
                if (alone && script == notice(DownloadMessage::Start)) {
                    EXPECT_EQ(server_.requests(), requests_before) << "start notice too late";
                }
                // The error_code form of file_size reports a missing file as a size that cannot
                // match, failing the expectation instead of throwing inside the callback.
                if (script == notice(DownloadMessage::Success) && expect_saved) {
                    std::error_code ec;
                    EXPECT_EQ(fs::file_size(*expect_saved, ec), expect_size)
                        << "success notice before the file is complete";
                }
                std::lock_guard lock(toasts.mutex);
                toasts.scripts.push_back(std::move(script));
            },
            [promise](Status s) { promise->set_value(std::move(s)); });
        return future;
    }

    // Runs a single download to completion. On timeout the returned Outcome has no status, and
    // notices are copied under the lock because callbacks may still be arriving.
    Outcome run(const std::string& url, const std::string& filename,
                std::optional<fs::path> expect_saved = {}, std::size_t expect_size = 0) {
        Toasts toasts;
        auto future = start(url, filename, toasts, expect_saved, expect_size);
        Outcome out;
        if (future.wait_for(kWatchdog) != std::future_status::ready) {
            ADD_FAILURE() << "download never finished: " << url;
            return out;
        }
        out.status = future.get();
        std::lock_guard lock(toasts.mutex);
        out.toasts = toasts.scripts;
        return out;
    }

    fs::path home_;
    fs::path downloads_;
    ScopedEnv env_;
};

TEST_F(DownloadFileTest, SavesTheBodyUnderAFreeName) {
    // Repeated names gain -1, -2 before the extension, "../up.bin" stays inside Downloads with its
    // slash replaced, and an empty name becomes "download".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"report.pdf", "report.pdf"},
        {"report.pdf", "report-1.pdf"},
        {"report.pdf", "report-2.pdf"},
        {"../up.bin", ".._up.bin"},
        {"", "download"},
    };
    std::set<std::string> expected_names;
    for (const auto& [filename, saved] : cases) {
        // Each case downloads one more byte than the last (200000, then 200001, and so on), so
        // every saved file has distinct content.
        const std::size_t size = 200'000 + expected_names.size();
        const auto out =
            run(server_.url("/file/" + std::to_string(size)), filename, downloads_ / saved, size);
        ASSERT_TRUE(out.status.has_value());
        ASSERT_TRUE(out.status->ok()) << out.status->error();
        EXPECT_EQ(out.toasts, (std::vector<std::string>{notice(DownloadMessage::Start),
                                                        notice(DownloadMessage::Success)}));
        expected_names.insert(saved);
        EXPECT_EQ(names_in(downloads_), expected_names);
        EXPECT_TRUE(read_file(downloads_ / saved) == body_of_size(size)) << saved;
    }
    // Nothing, not even a temporary, may appear beside Downloads.
    EXPECT_EQ(names_in(home_), std::set<std::string>{"Downloads"});
}

TEST_F(DownloadFileTest, FailuresLeaveNoFile) {
    struct Case {
        std::string url;
        // Used as a prefix when it ends in ": ", as the loop below checks.
        std::string error;  // exact, or a prefix when it ends in ": "
    };
    const std::vector<Case> cases = {
        {server_.url("/missing"), "HTTP error: 404 Not Found"},
        {server_.url("/noreason"), "HTTP error: 503"},
        {server_.url("/drop"), "Network Error: "},
        {server_.url("/redirect/11"), "Network Error: "},
        {"http://127.0.0.1:" + std::to_string(closed_port()) + "/x", "Network Error: "},
        {"file:///etc/hostname", "Network Error: "},
    };
    for (const auto& c : cases) {
        const auto out = run(c.url, "wanted.txt");
        ASSERT_TRUE(out.status.has_value());
        ASSERT_FALSE(out.status->ok()) << c.url;
        if (c.error.ends_with(": ")) {
            EXPECT_TRUE(out.status->error().starts_with(c.error)) << out.status->error();
        } else {
            EXPECT_EQ(out.status->error(), c.error);
        }
        EXPECT_EQ(out.toasts, (std::vector<std::string>{notice(DownloadMessage::Start),
                                                        notice(DownloadMessage::Failure)}))
            << c.url;
        // Failed downloads must remove both the target and any partial file.
        EXPECT_TRUE(names_in(downloads_).empty()) << c.url << ": file or temporary left behind";
    }
}

// Without a Downloads folder the download must fail with the OS error before sending any request,
// yet still show the start and failure notices.
TEST_F(DownloadFileTest, MissingFolderFailsBeforeFetching) {
    fs::remove_all(downloads_);
    const auto out = run(server_.url("/file/10"), "a.txt");
    ASSERT_TRUE(out.status.has_value());
    ASSERT_FALSE(out.status->ok());
    EXPECT_EQ(out.status->error(), "No such file or directory (os error 2)");
    EXPECT_EQ(out.toasts, (std::vector<std::string>{notice(DownloadMessage::Start),
                                                    notice(DownloadMessage::Failure)}));
    EXPECT_EQ(server_.requests(), 0);
    // Nothing may recreate the folder tree under home.
    EXPECT_TRUE(names_in(home_).empty());
}

TEST_F(DownloadFileTest, ManyAtOnceAllComplete) {
    // Twenty downloads share one filename and run at once; each body size is offset by its index,
    // so the content proves which call got which name.
    constexpr int kCount = 20;
    std::vector<Toasts> toasts(kCount);
    std::vector<std::future<Status>> futures;
    for (int i = 0; i < kCount; ++i) {
        futures.push_back(start(server_.url("/file/" + std::to_string(300'000 + i)), "same.bin",
                                toasts[static_cast<std::size_t>(i)], {}, 0, /*alone=*/false));
    }
    for (int i = 0; i < kCount; ++i) {
        ASSERT_EQ(futures[static_cast<std::size_t>(i)].wait_for(kWatchdog),
                  std::future_status::ready);
        const Status s = futures[static_cast<std::size_t>(i)].get();
        ASSERT_TRUE(s.ok()) << s.error();
    }
    // Names are fixed in call order, before any request.
    std::set<std::string> expected;
    for (int i = 0; i < kCount; ++i) {
        // Call 0 gets same.bin and call 3 gets same-3.bin, whatever order the transfers finish in.
        const std::string name = i == 0 ? "same.bin" : "same-" + std::to_string(i) + ".bin";
        expected.insert(name);
        EXPECT_TRUE(read_file(downloads_ / name) == body_of_size(300'000 + i)) << name;
        std::lock_guard lock(toasts[static_cast<std::size_t>(i)].mutex);
        // Only the last notice is checked, since notices from concurrent downloads arrive in no
        // fixed order relative to each other.
        EXPECT_EQ(toasts[static_cast<std::size_t>(i)].scripts.back(),
                  notice(DownloadMessage::Success));
    }
    EXPECT_EQ(names_in(downloads_), expected);
}

}  // namespace
}  // namespace wovo
