// Throughput of the streaming record reader on a large download_file_by_binary argument:
// {"params":{"filename":"a","binary":[... N numbers 0-255 ...]}}
// Usage: json_read_bench [N=32000000] [repeats=3]
// Compares with nlohmann's own SAX parse into a handler that does nothing (the lexer's cost)
// and, for N <= 8M, with building a nlohmann::json tree.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "wovo/base/json/record.h"

namespace {

// The shape read from "params": binary receives every number of the array, one element each.
struct BinaryParams {
    std::string filename;
    std::vector<std::uint8_t> binary;
};

}  // namespace

// Maps the JSON keys "filename" and "binary" to the two members so that read_member can fill a
// BinaryParams.
template <>
struct wovo::json::Record<BinaryParams> {
    static constexpr std::string_view name = "BinaryDownloadParams";
    static constexpr auto fields = std::make_tuple(field("filename", &BinaryParams::filename),
                                                   field("binary", &BinaryParams::binary));
};

namespace {

// Accepts every event without storing anything, so its parse time measures nlohmann's lexer alone.
// A parse error stops the parse.
struct NullSax : nlohmann::json_sax<nlohmann::json> {
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }
};

// Keeps the fastest of the runs to damp scheduling noise. With zero or negative repeats, f never
// runs and 1e300 is returned.
template <class F>
double best_seconds(int repeats, F&& f) {
    double best = 1e300;
    for (int i = 0; i < repeats; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (s < best) best = s;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 32'000'000;
    int repeats = argc > 2 ? std::atoi(argv[2]) : 3;

    std::string text = R"({"params":{"filename":"a","binary":[)";
    // Each number takes at most three digits and a comma. The 64 extra bytes cover the fixed text
    // around the array.
    text.reserve(n * 4 + 64);
    std::uint32_t x = 12345;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) text += ',';
        x = x * 1664525u + 1013904223u;  // spread over 1-, 2- and 3-digit numbers
        text += std::to_string((x >> 24) & 0xff);
    }
    // Closes params and adds a sibling member that read_member has to pass over, so the skipping
    // path is timed as well.
    text += "]},\"__other\":1}";
    const double mb = static_cast<double>(text.size()) / 1e6;
    std::printf("document: %zu numbers, %.1f MB\n", n, mb);

    std::size_t got = 0;
    double t = best_seconds(repeats, [&] {
        auto r = wovo::json::read_member<BinaryParams>(text, "params");
        // !r is a parse error with a message, while !*r means the member was absent.
        if (!r || !*r) {
            std::fprintf(stderr, "read failed: %s\n", r ? "absent" : r.error().to_string().c_str());
            std::exit(1);
        }
        got = (*r)->binary.size();
    });
    // A wrong element count means the read went wrong, so the benchmark exits with 1 instead of
    // printing a figure.
    if (got != n) return 1;
    std::printf("wovo::json::read_member    %7.3f s  %7.1f MB/s\n", t, mb / t);

    t = best_seconds(repeats, [&] {
        NullSax sax;
        nlohmann::json::sax_parse(text, &sax);
    });
    std::printf("nlohmann sax, no-op        %7.3f s  %7.1f MB/s\n", t, mb / t);

    // Above 8M numbers the tree build is skipped, presumably to limit memory.
    if (n <= 8'000'000) {
        t = best_seconds(repeats, [&] { auto j = nlohmann::json::parse(text); });
        std::printf("nlohmann::json::parse tree %7.3f s  %7.1f MB/s\n", t, mb / t);
    }
    return 0;
}
