/*
 * Test helpers that make a unique temporary directory and write, read and list real files in it.
 */
#pragma once
// Real files in a private temporary directory, for the tests that write them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>

namespace wovo::testing {

inline std::filesystem::path make_temp_dir() {
    std::string pattern =
        (std::filesystem::path(::testing::TempDir()) / "wovo-test-XXXXXX").string();
    // mkdtemp fills in the six X characters in place, so the string's own buffer is passed and
    // then returned as the path; failure throws.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return std::filesystem::path(pattern);
}

inline void write_file(const std::filesystem::path& path, const std::string& content) {
    // Binary mode writes content byte for byte, with no newline translation.
    std::ofstream out(path, std::ios::binary);
    out << content;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Lists only direct children, by file name.
inline std::set<std::string> names_in(const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

}  // namespace wovo::testing
