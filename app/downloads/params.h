#pragma once
// How the download commands' argument records are read from a call's "params".
#include <tuple>

#include "downloads/downloads.h"
#include "wovo/base/json/record.h"

namespace wovo::json {

template <>
struct Record<DownloadFileParams> {
    static constexpr std::string_view name = "DownloadFileParams";
    static constexpr auto fields = std::make_tuple(
        field("url", &DownloadFileParams::url), field("filename", &DownloadFileParams::filename));
};

template <>
struct Record<BinaryDownloadParams> {
    static constexpr std::string_view name = "BinaryDownloadParams";
    static constexpr auto fields =
        std::make_tuple(field("filename", &BinaryDownloadParams::filename),
                        field("binary", &BinaryDownloadParams::binary));
};

// The rest of BinaryDownloadParams when the bytes come as a stream beside the call.
template <>
struct Record<StreamedBinaryParams> {
    static constexpr std::string_view name = "BinaryDownloadParams";
    static constexpr auto fields =
        std::make_tuple(field("filename", &StreamedBinaryParams::filename));
};

}  // namespace wovo::json
