/*
 * Runs HTTP(S) transfers on one background network thread that drives a libcurl multi handle,
 * writing each response body straight into the caller's file descriptor. fetch builds and
 * configures an easy handle on the calling thread, queues the Transfer under the mutex and wakes
 * the thread. run moves queued transfers into active and performs them, and finish hands each
 * completed transfer's result to its Done callback. The destructor sets stopping, wakes the thread
 * and joins it, and the thread cancels queued and active transfers with kCancelled. Every Done is
 * called through deliver, which swallows exceptions.
 */
#include "downloads/http_fetch.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "wovo/base/os_error.h"

namespace wovo {
namespace {

// Large reads keep the per-chunk overhead (callback, write syscall) small on fast links.
constexpr long kBufferSize = 256 * 1024;

// One request's state, which libcurl reaches through the write and header data pointers and the
// error buffer, so it is not copyable. The destructor frees the easy and URL handles.
struct Transfer {
    CURL* easy = nullptr;
    CURLU* url = nullptr;
    int fd = -1;
    HttpFetcher::Done done;
    // Reason phrase of the latest status line seen.
    std::string reason;
    // errno from a failed body write, and 0 otherwise, so that finish can report the disk's error
    // rather than a generic write error.
    int write_errno = 0;
    char error_buffer[CURL_ERROR_SIZE] = {};

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() {
        if (easy != nullptr) curl_easy_cleanup(easy);
        if (url != nullptr) curl_url_cleanup(url);
    }
};

// Runs inside libcurl: must not throw.
size_t write_body(char* data, size_t size, size_t count, void* user) noexcept {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t total = size * count;
    size_t written = 0;
    while (written < total) {
        // Loops over short writes and retries when a write is interrupted by a signal.
        const ssize_t n = ::write(transfer->fd, data + written, total - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            transfer->write_errno = errno;
            return 0;  // aborts the transfer with CURLE_WRITE_ERROR
        }
        written += static_cast<size_t>(n);
    }
    return total;
}

// Keeps the reason phrase of the latest status line; the last one belongs to the final response.
size_t read_header(char* data, size_t size, size_t count, void* user) noexcept {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t total = size * count;
    std::string_view line(data, total);
    // Only status lines matter; every other header is accepted unchanged.
    if (!line.starts_with("HTTP/")) return total;
    const auto space = line.find(' ');
    // For example "HTTP/1.1 404 Not Found\r\n" becomes "404 Not Found\r\n", then " Not Found\r\n"
    // once the digits go, then "Not Found" after the spaces and line ending are trimmed. "HTTP/2
    // 200\r\n" leaves an empty reason.
    line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    while (!line.empty() && line.front() >= '0' && line.front() <= '9') line.remove_prefix(1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) {
        line.remove_suffix(1);
    }
    // assign may throw; returning 0 makes libcurl abort the transfer instead of letting the
    // exception cross into C code.
    try {
        transfer->reason.assign(line);
    } catch (...) {
        return 0;
    }
    return total;
}

std::string network_error(CURLcode code, const char* detail) {
    // Prefers libcurl's detailed text from the error buffer, and falls back to the generic text
    // for the code when the buffer is empty.
    return std::string("Network Error: ") + (detail[0] != '\0' ? detail : curl_easy_strerror(code));
}

// A failing callback must not take the network thread (and every other download) with it.
void deliver(HttpFetcher::Done& done, Result<HttpResponse> result) noexcept {
    try {
        done(std::move(result));
    } catch (...) {
    }
}

void deliver_error(HttpFetcher::Done& done, const char* text) noexcept {
    // fail(text) builds a string and may throw, so this try keeps the noexcept promise.
    try {
        deliver(done, fail(text));
    } catch (...) {
    }
}

// Given to every transfer that is still queued or running when the fetcher stops.
constexpr const char* kCancelled = "Network Error: the download was cancelled at shutdown";

}  // namespace

// incoming is the hand-off queue between callers of fetch and the network thread. active is keyed
// by easy handle so that completion messages find their Transfer.
struct HttpFetcher::Impl {
    bool curl_ready = false;
    CURLM* multi = nullptr;
    curl_slist* headers = nullptr;

    std::mutex mutex;
    std::vector<std::unique_ptr<Transfer>> incoming;  // guarded by mutex
    bool stopping = false;                            // guarded by mutex

    std::unordered_map<CURL*, std::unique_ptr<Transfer>> active;  // network thread only
    std::thread thread;

    void run();
    void finish(CURL* easy, CURLcode code);
};

HttpFetcher::HttpFetcher() : impl_(std::make_unique<Impl>()) {
    impl_->curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    // If global init fails, no thread starts, and fetch then reports the setup error for every
    // request.
    if (!impl_->curl_ready) return;
    impl_->multi = curl_multi_init();
    impl_->headers = curl_slist_append(nullptr, "Accept: */*");
    // The thread starts only when both the multi handle and the header list exist; fetch learns
    // this through thread.joinable().
    if (impl_->multi != nullptr && impl_->headers != nullptr) {
        impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
    }
}

HttpFetcher::~HttpFetcher() {
    {
        std::lock_guard lock(impl_->mutex);
        // Set under the lock that fetch and run use, so no transfer can be queued after run has
        // seen stopping.
        impl_->stopping = true;
    }
    if (impl_->thread.joinable()) {
        // Wakes curl_multi_poll, which may otherwise wait up to 60 seconds.
        curl_multi_wakeup(impl_->multi);
        impl_->thread.join();
    }
    // Cleanup comes after the join, because the network thread uses the multi handle until it
    // returns.
    if (impl_->multi != nullptr) curl_multi_cleanup(impl_->multi);
    if (impl_->headers != nullptr) curl_slist_free_all(impl_->headers);
    if (impl_->curl_ready) curl_global_cleanup();
}

HttpFetcher& HttpFetcher::shared() {
    // Never destroyed: detached workers may start or finish a transfer while the process exits.
    static auto* fetcher = new HttpFetcher;
    return *fetcher;
}

void HttpFetcher::fetch(std::string url, int fd, Done done) {
    if (!impl_->thread.joinable()) {
        deliver_error(done, "Network Error: the HTTP client could not be set up");
        return;
    }
    auto transfer = std::make_unique<Transfer>();
    transfer->fd = fd;
    transfer->easy = curl_easy_init();
    transfer->url = curl_url();
    CURL* easy = transfer->easy;
    // A handle that was created is freed by ~Transfer when transfer goes out of scope on this
    // return.
    if (easy == nullptr || transfer->url == nullptr) {
        deliver_error(done, "Network Error: the HTTP client could not be set up");
        return;
    }
    // Parsed up front with no scheme guessing: "example.com/x" is refused, not taken as http.
    if (const CURLUcode parsed = curl_url_set(transfer->url, CURLUPART_URL, url.c_str(), 0);
        parsed != CURLUE_OK) {
        deliver(done, fail(std::string("Network Error: ") + curl_url_strerror(parsed)));
        return;
    }
    // Only the web's own schemes: a page must not reach file:, ftp: and the like through us.
    const CURLcode setup[] = {
        curl_easy_setopt(easy, CURLOPT_CURLU, transfer->url),
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"),
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"),
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L),
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L),
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, impl_->headers),
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L),
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kBufferSize),
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error_buffer),
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write_body),
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get()),
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, read_header),
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get()),
    };
    // Every option is applied before any result is checked. The first code that is not OK fails
    // the fetch with libcurl's generic text, because an empty detail is passed.
    for (const CURLcode code : setup) {
        if (code != CURLE_OK) {
            deliver(done, fail(network_error(code, "")));
            return;
        }
    }
    // done moves into the Transfer only here, so every earlier failure is reported through the
    // local done.
    transfer->done = std::move(done);
    {
        std::unique_lock lock(impl_->mutex);
        // Checked under the lock that run reads stopping with, so a transfer is either cancelled
        // here or queued before run stops.
        if (impl_->stopping) {
            lock.unlock();
            deliver_error(transfer->done, kCancelled);
            return;
        }
        impl_->incoming.push_back(std::move(transfer));
    }
    // Wakes the poll so that the new transfer starts without waiting for its timeout.
    curl_multi_wakeup(impl_->multi);
}

void HttpFetcher::Impl::run() {
    for (;;) {
        std::vector<std::unique_ptr<Transfer>> fresh;
        bool stop = false;
        {
            std::lock_guard lock(mutex);
            // The swap holds the lock only for the exchange; adding the new transfers happens
            // outside it.
            fresh.swap(incoming);
            stop = stopping;
        }
        for (auto& transfer : fresh) {
            // Once stopping has been seen, queued transfers are cancelled instead of being
            // started.
            if (stop) {
                deliver_error(transfer->done, kCancelled);
                continue;
            }
            const CURLMcode added = curl_multi_add_handle(multi, transfer->easy);
            // A handle the multi refuses fails at once, and its Transfer is freed at the end of
            // this pass.
            if (added != CURLM_OK) {
                deliver(transfer->done,
                        fail(std::string("Network Error: ") + curl_multi_strerror(added)));
                continue;
            }
            // The handle is read before the move, because transfer is empty afterwards.
            CURL* easy = transfer->easy;
            active.emplace(easy, std::move(transfer));
        }
        if (stop) break;

        int running = 0;
        curl_multi_perform(multi, &running);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            // Only DONE messages end a transfer; finish looks up the one each message refers to.
            if (message->msg == CURLMSG_DONE) finish(message->easy_handle, message->data.result);
        }
        // Returns early on socket activity, libcurl's own timers, or curl_multi_wakeup.
        curl_multi_poll(multi, nullptr, 0, 60 * 1000, nullptr);
    }
    // After stopping, each transfer still active is detached from the multi handle and cancelled.
    for (auto& [easy, transfer] : active) {
        curl_multi_remove_handle(multi, easy);
        deliver_error(transfer->done, kCancelled);
    }
    active.clear();
}

void HttpFetcher::Impl::finish(CURL* easy, CURLcode code) {
    const auto found = active.find(easy);
    // A handle that is not in active is ignored.
    if (found == active.end()) return;
    std::unique_ptr<Transfer> transfer = std::move(found->second);
    active.erase(found);
    // Ownership is taken out of active and the handle is detached, so it is not driven again.
    curl_multi_remove_handle(multi, easy);

    auto outcome = [&]() -> Result<HttpResponse> {
        if (code == CURLE_OK) {
            long status = 0;
            // After redirects this is the final response's code, just as reason comes from the
            // last status line.
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
            return HttpResponse{status, std::move(transfer->reason)};
        }
        // A write error with a saved errno is the file's own failure and is reported with the OS
        // text; any other failure uses libcurl's detail.
        if (code == CURLE_WRITE_ERROR && transfer->write_errno != 0) {
            return fail(os_error_text(transfer->write_errno));
        }
        return fail(network_error(code, transfer->error_buffer));
    };
    // Moved out first so that done outlives transfer.reset().
    HttpFetcher::Done done = std::move(transfer->done);
    try {
        auto result = outcome();
        // outcome has already read from the easy handle; the Transfer and its handles are freed
        // before the callback runs.
        transfer.reset();
        deliver(done, std::move(result));
    } catch (...) {
        // If building the result throws, the callback still receives an error.
        deliver_error(done, "Network Error: out of memory");
    }
}

}  // namespace wovo
