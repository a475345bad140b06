#include "wovo/base/utf8.h"

#include <cstddef>
#include <utility>

namespace wovo {
namespace {

// The sequence starting at bytes[i]: its length and whether it is well formed. An ill-formed
// one has the length of its maximal subpart, at least 1.
std::pair<std::size_t, bool> next_sequence(std::string_view bytes, std::size_t i) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) return {1, true};
    // Continuation count and the range of the first continuation byte,
    // which rules out overlong forms, surrogates and values past U+10FFFF.
    std::size_t need = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead == 0xE0) {
        need = 2, low = 0xA0;
    } else if (lead == 0xED) {
        need = 2, high = 0x9F;
    } else if (lead >= 0xE1 && lead <= 0xEF) {
        need = 2;
    } else if (lead == 0xF0) {
        need = 3, low = 0x90;
    } else if (lead == 0xF4) {
        need = 3, high = 0x8F;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        need = 3;
    }
    std::size_t end = i + 1;
    std::size_t seen = 0;
    while (seen < need && end < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[end]);
        if (c < (seen == 0 ? low : 0x80) || c > (seen == 0 ? high : 0xBF)) break;
        ++end, ++seen;
    }
    return {end - i, need != 0 && seen == need};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        auto [length, valid] = next_sequence(bytes, i);
        if (!valid) return false;
        i += length;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        auto [length, valid] = next_sequence(bytes, i);
        if (valid)
            out.append(bytes.substr(i, length));
        else
            out += kReplacement;
        i += length;
    }
    return out;
}

}  // namespace wovo
