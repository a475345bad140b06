/*
 * Saves page downloads into staged files and shows a start notice, then one success or failure
 * notice, through the toast script. download_file hands the staged file's descriptor to the shared
 * HTTP fetcher and concludes in the fetcher's callback. Both forms of download_file_by_binary go
 * through save_new_file, which writes synchronously and then commits or discards the file. On
 * every path shown, the final notice comes before the result is handed back.
 */
#include "downloads/downloads.h"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "downloads/http_fetch.h"
#include "downloads/notices.h"
#include "downloads/staged_file.h"
#include "wovo/base/os_error.h"

namespace wovo {
namespace {

void notify(const RunScript& toast, DownloadMessage kind) {
    toast(toast_script(get_download_message(kind)));
}

Status check_response(const Result<HttpResponse>& response) {
    if (!response) return fail(response.error());
    // Any status outside 200–299 fails. For example, 404 with the reason "Not Found" gives "HTTP
    // error: 404 Not Found", and an empty reason leaves just the number.
    if (response->status < 200 || response->status > 299) {
        std::string text = "HTTP error: " + std::to_string(response->status);
        if (!response->reason.empty()) text += " " + response->reason;
        return fail(std::move(text));
    }
    return {};
}

Status write_all(int fd, const std::uint8_t* data, std::size_t size) {
    // Loops because write may store fewer bytes than asked. A call interrupted by a signal (EINTR)
    // is retried; any other error returns its OS text.
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

void conclude(const RunScript& toast, const std::function<void(Status)>& done, Status status) {
    // The notice is shown before done is called, so done always follows the final notice.
    notify(toast, status ? DownloadMessage::Success : DownloadMessage::Failure);
    done(std::move(status));
}

}  // namespace

void download_file(DownloadFileParams params, RunScript toast, std::function<void(Status)> done) {
    notify(toast, DownloadMessage::Start);
    // Held by a shared pointer so that the fetch callback keeps the staged file alive until it
    // commits or discards it.
    std::shared_ptr<StagedFile> staged;
    try {
        auto created = StagedFile::create(params.filename);
        if (!created) {
            conclude(toast, done, fail(created.error()));
            return;
        }
        staged = std::move(*created);
    } catch (const std::exception& e) {
        conclude(toast, done, fail(e.what()));
        return;
    }
    // The descriptor stays valid while the transfer writes into it, because the callback holds
    // staged.
    const int fd = staged->fd();
    HttpFetcher::shared().fetch(
        std::move(params.url), fd,
        [staged, toast = std::move(toast), done = std::move(done)](Result<HttpResponse> response) {
            Status status = check_response(response);
            // A good response commits the staged file; a failed one discards it, and a commit
            // error turns the result into a failure.
            if (status) {
                if (auto saved = staged->commit(); !saved) status = fail(saved.error());
            } else {
                staged->discard();
            }
            conclude(toast, done, std::move(status));
        });
}

namespace {

// The one road of a file the page hands over: start notice, free name, staged file, and the
// success or failure notice once it is complete or given up. `write` fills the open file.
Status save_new_file(std::string_view filename, const RunScript& toast,
                     const std::function<Status(int fd)>& write) {
    notify(toast, DownloadMessage::Start);
    // An immediately invoked lambda, so that every early return and every exception still reaches
    // the final notice below.
    Status status = [&]() -> Status {
        try {
            auto staged = StagedFile::create(filename);
            if (!staged) return fail(staged.error());
            StagedFile& file = **staged;
            // A failed write discards the staged file and returns the write's own error.
            if (auto written = write(file.fd()); !written) {
                file.discard();
                return written;
            }
            if (auto saved = file.commit(); !saved) return fail(saved.error());
            return {};
        } catch (const std::exception& e) {
            return fail(e.what());
        }
    }();
    notify(toast, status ? DownloadMessage::Success : DownloadMessage::Failure);
    return status;
}

}  // namespace

Status download_file_by_binary(BinaryDownloadParams params, RunScript toast) {
    // The lambda captures params by reference, which holds because save_new_file runs it before
    // returning.
    return save_new_file(params.filename, toast, [&](int fd) {
        return write_all(fd, params.binary.data(), params.binary.size());
    });
}

Status download_file_by_binary(std::string_view filename, const ByteReader& read, RunScript toast) {
    return save_new_file(filename, toast, [&](int fd) -> Status {
        // Big enough that the engine's stream and the disk see few calls, small beside a payload.
        std::vector<std::uint8_t> buffer(1 << 20);
        // Reads until the reader reports 0 bytes. A read error or a write error ends the loop with
        // that error, and save_new_file then discards the file.
        for (;;) {
            auto got = read(buffer.data(), buffer.size());
            if (!got) return fail(got.error());
            if (*got == 0) return {};
            if (auto written = write_all(fd, buffer.data(), *got); !written) return written;
        }
    });
}

}  // namespace wovo
