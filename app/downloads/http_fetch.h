#pragma once
// HTTP GET into a file descriptor, on one network thread that drives libcurl's multi interface:
// waiting on the network holds no worker thread, and any number of transfers run at once.
#include <functional>
#include <memory>
#include <string>

#include "wovo/base/result.h"

namespace wovo {

struct HttpResponse {
    long status = 0;     // final status, after redirects
    std::string reason;  // its reason phrase; empty when the server sent none (HTTP/2)
};

class HttpFetcher {
public:
    // Ok(response) once the whole body is written, whatever the status; otherwise the error text:
    // "Network Error: <description>" for the transfer, "<description> (os error N)" for the file.
    using Done = std::function<void(Result<HttpResponse>)>;

    HttpFetcher();
    // Ends unfinished transfers (their Done gets an error) and joins the network thread.
    ~HttpFetcher();
    HttpFetcher(const HttpFetcher&) = delete;
    HttpFetcher& operator=(const HttpFetcher&) = delete;

    // The process-wide fetcher, started on first use; it lives until the process ends.
    static HttpFetcher& shared();

    // Starts a GET of `url` (http or https only; redirects followed, at most 10) that streams the
    // body into `fd` as it arrives. Returns at once; `done` runs exactly once, on the network
    // thread (or on the calling thread when the transfer cannot start), and must not block long.
    // The caller keeps `fd` open until `done` has run.
    void fetch(std::string url, int fd, Done done);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace wovo
