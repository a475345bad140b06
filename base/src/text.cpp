/*
 * Two text helpers: replacing every occurrence of a substring, and lowercasing only ASCII letters.
 */
#include "wovo/base/text.h"

namespace wovo {

// Search resumes after the inserted text, so replacing "a" with "aa" in "aa" gives "aaaa". An
// empty from would never advance.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    if (from.empty()) return text;
    for (auto pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
    return text;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace wovo
