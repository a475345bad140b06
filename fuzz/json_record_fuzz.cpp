// Arbitrary bytes through the strict record reader, as a site configuration document and as the
// arguments of both download commands. A text that reads must write back to a text that reads
// to the same record, and writing that record again must give the same text. A refusal must
// point inside the text and use the reader's own short wording.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/wovo_config.h"
#include "downloads/params.h"
#include "wovo/base/json/record.h"
#include "wovo/shell/args.h"

namespace {

using wovo::BinaryDownloadParams;
using wovo::DownloadFileParams;

void check(bool condition) {
    if (!condition) __builtin_trap();
}

// The message may quote the input, so only its start tells the reader's wording from a
// library's own ("[json.exception.type_error.316] ...").
void check_wording(std::string_view message) {
    check(!message.empty());
    check(!message.starts_with("[json.exception"));
}

void check_error(const wovo::json::Error& error, std::string_view text) {
    check_wording(error.message);
    // The line exists, and the column is within it (0: nothing consumed on it yet).
    check(error.line >= 1);
    std::size_t line_start = 0;
    for (std::size_t line = 1; line < error.line; ++line) {
        const auto newline = text.find('\n', line_start);
        check(newline != std::string_view::npos);
        line_start = newline + 1;
    }
    const auto line_end = text.find('\n', line_start);
    const auto line_length =
        (line_end == std::string_view::npos ? text.size() : line_end) - line_start;
    check(error.column <= line_length);
}

bool same(const DownloadFileParams& a, const DownloadFileParams& b) {
    return a.url == b.url && a.filename == b.filename;
}
bool same(const BinaryDownloadParams& a, const BinaryDownloadParams& b) {
    return a.filename == b.filename && a.binary == b.binary;
}

void site_config(std::string_view text) {
    auto first = wovo::parse_wovo_config(text);
    if (!first) {
        check_error(first.error(), text);
        return;
    }
    const std::string written = wovo::json::write_compact(*first);
    auto second = wovo::parse_wovo_config(written);
    check(second.ok());
    check(*second == *first);
    check(wovo::json::write_compact(*second) == written);
}

// The argument object a page sends, around a written record: the one piece of writing the
// record writer has no reason to provide.
std::string args_document(const std::string& params) { return "{\"params\":" + params + "}"; }

template <class P>
void command_args(std::string_view text, std::string_view command) {
    auto first = wovo::decode_arg<P>(command, text, "params");
    if (!first) {
        const std::string_view error = first.error();
        const auto detail = error.find("`: ");
        check(detail != std::string_view::npos);
        check_wording(error.substr(detail + 3));
        return;
    }
    const std::string written = args_document(wovo::json::write_compact(*first));
    auto second = wovo::decode_arg<P>(command, written, "params");
    check(second.ok());
    check(same(*second, *first));
    check(args_document(wovo::json::write_compact(*second)) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(bytes), size);
    site_config(text);
    command_args<DownloadFileParams>(text, "download_file");
    command_args<BinaryDownloadParams>(text, "download_file_by_binary");
    return 0;
}
