/*
 * Runs the page's download commands on the async runtime through shell::spawn, so the calling
 * thread returns at once, and answers each call through its reply. The reply resolves when the
 * command succeeds and rejects with the error text when it fails. Notices that a download produces
 * are sent as scripts to the main window through main_window_scripts. The engine's own downloads
 * get a sink that reports to that same window.
 */
#include "commands/command_table.h"

#include "downloads/downloads.h"
#include "downloads/engine_downloads.h"
#include "downloads/params.h"
#include "window/build_window.h"
#include "wovo/shell/args.h"
#include "wovo/shell/runtime.h"

namespace wovo {

RunScript main_window_scripts(shell::App& app) {
    // The function captures app by reference, so it must not outlive app. Each call looks the main
    // window up again, so a script sent while there is no main window is dropped, and the result
    // of eval is discarded.
    return [&app](std::string script) {
        if (auto window = app.window(kMainWindowLabel)) (void)window->eval(std::move(script));
    };
}

std::shared_ptr<shell::EngineDownloadSink> engine_download_handler(shell::App& app,
                                                                   shell::EngineDownload) {
    // The download's own details are not used: every engine download gets the same kind of sink,
    // reporting to the main window.
    return engine_download_sink(main_window_scripts(app));
}

namespace {

void answer(const shell::Reply& reply, const Status& status) {
    // Resolves with no value when the status succeeds; otherwise rejects with the status's error
    // text.
    if (status)
        reply.resolve();
    else
        reply.reject(status.error());
}

}  // namespace

void command_table(shell::App& app, shell::Invoke call) {
    if (call.command == "download_file_by_binary") {
        // The call is moved into the task and the lambda is mutable so that call.args can be
        // cleared below.
        shell::spawn([&app, call = std::move(call)]() mutable {
            // A call that carries a byte stream has only the filename in its args; its bytes are
            // read from the stream in chunks instead of being decoded from the JSON text.
            if (call.bytes) {
                auto params = decode_arg<StreamedBinaryParams>(call.command, call.args, "params");
                if (!params) return call.reply.reject(params.error());
                // Adapts the call's byte stream to the ByteReader shape that
                // download_file_by_binary reads with.
                auto read = [bytes = call.bytes](std::uint8_t* buffer, std::size_t size) {
                    return bytes->read(buffer, size);
                };
                return answer(call.reply, download_file_by_binary(params->filename, read,
                                                                  main_window_scripts(app)));
            }
            auto params = decode_arg<BinaryDownloadParams>(call.command, call.args, "params");
            call.args.clear();  // the text of a large file is no longer needed
            if (!params) return call.reply.reject(params.error());
            answer(call.reply,
                   download_file_by_binary(std::move(*params), main_window_scripts(app)));
        });
    } else if (call.command == "download_file") {
        shell::spawn([&app, call = std::move(call)] {
            auto params = decode_arg<DownloadFileParams>(call.command, call.args, "params");
            if (!params) return call.reply.reject(params.error());
            // download_file returns while the transfer is still running, so the reply is copied
            // into the completion callback and answered from there later.
            download_file(std::move(*params), main_window_scripts(app),
                          [reply = call.reply](Status status) { answer(reply, status); });
        });
    } else {
        // Unknown commands are rejected on the calling thread, and no task is spawned for them.
        call.reply.reject("command " + call.command + " not found");
    }
}

}  // namespace wovo
