#pragma once
// Reading one named argument of a page command call.
#include <string>
#include <string_view>

#include "wovo/base/json/record.h"
#include "wovo/base/result.h"

namespace wovo {

// Reads the member `key` of a call's argument object (JSON text) into T,
// skipping the other members unread. The error is the text the page receives.
template <class T>
Result<T> decode_arg(std::string_view command, std::string_view args, std::string_view key) {
    std::string prefix =
        "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
    auto read = json::read_member<T>(args, key);
    if (!read) return fail(prefix + read.error().message);
    if (!*read)
        return fail(prefix + "command " + std::string(command) + " missing required key " +
                    std::string(key));
    return std::move(**read);
}

// The same for an argument that may be left out.
template <class T>
Result<std::optional<T>> decode_optional_arg(std::string_view command, std::string_view args,
                                             std::string_view key) {
    auto read = json::read_member<T>(args, key);
    if (!read)
        return fail("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                    "`: " + read.error().message);
    return std::move(*read);
}

}  // namespace wovo
