// What a page receives when the arguments of a download command cannot be read.
#include <gtest/gtest.h>

#include <string>

#include "downloads/params.h"
#include "wovo/shell/args.h"

namespace wovo {
namespace {

TEST(CommandArgs, DownloadParamsDecodingErrors) {
    const std::string file = "invalid args `params` for command `download_file`: ";
    const std::string binary = "invalid args `params` for command `download_file_by_binary`: ";
    struct Case {
        bool is_binary;
        const char* args;
        std::string error;  // empty: decodes
    };
    const Case cases[] = {
        {false, R"({"params":{"url":"https://a/x","filename":"x"}})", ""},
        {false, R"({"params":["https://a/x","x"],"other":{"deep":[1,2]}})", ""},
        {false, R"({"params":{"filename":"x","url":"u","extra":null}})", ""},
        {false, R"({})", file + "command download_file missing required key params"},
        {false, R"({"params":{}})", file + "missing field `url`"},
        {false, R"({"params":{"url":"u"}})", file + "missing field `filename`"},
        {false, R"({"params":{"url":"u","url":"u","filename":"f"}})",
         file + "duplicate field `url`"},
        {false, R"({"params":5})",
         file + "invalid type: integer `5`, expected struct DownloadFileParams"},
        {false, R"({"params":null})",
         file + "invalid type: null, expected struct DownloadFileParams"},
        {false, R"({"params":{"url":1,"filename":"f"}})",
         file + "invalid type: integer `1`, expected a string"},
        {false, R"({"params":["u"]})",
         file + "invalid length 1, expected struct DownloadFileParams with 2 elements"},
        {false, R"({"params":["u","f","g"]})",
         file + "invalid length 3, expected fewer elements in array"},
        {true, R"({"params":{"filename":"f","binary":[]}})", ""},
        {true, R"({"params":["f",[0,255]]})", ""},
        {true, R"({"params":{"filename":"f","binary":[1,256]}})",
         binary + "invalid value: integer `256`, expected u8"},
        {true, R"({"params":{"filename":"f","binary":[-1]}})",
         binary + "invalid value: integer `-1`, expected u8"},
        {true, R"({"params":{"filename":"f","binary":[1.5]}})",
         binary + "invalid type: floating point `1.5`, expected u8"},
        {true, R"({"params":{"filename":"f","binary":"AAE="}})",
         binary + "invalid type: string \"AAE=\", expected a sequence"},
        {true, R"({"params":{"filename":"f"}})", binary + "missing field `binary`"},
    };
    for (const auto& c : cases) {
        std::string error;
        if (c.is_binary) {
            // The command name given here is the one the error prefix quotes.
            auto r = decode_arg<BinaryDownloadParams>("download_file_by_binary", c.args, "params");
            if (!r) error = r.error();
        } else {
            auto r = decode_arg<DownloadFileParams>("download_file", c.args, "params");
            if (!r) error = r.error();
        }
        EXPECT_EQ(error, c.error) << c.args;
    }
}

// The array form is positional, url first and filename second. It therefore yields the same record
// as an object that lists filename before url.
TEST(CommandArgs, DecodesBothShapesToTheSameRecord) {
    auto object = decode_arg<DownloadFileParams>(
        "download_file", R"({"params":{"filename":"r.pdf","url":"https://a/r"}})", "params");
    auto array = decode_arg<DownloadFileParams>("download_file",
                                                R"({"params":["https://a/r","r.pdf"]})", "params");
    // This is asserted first because the field checks below dereference both results.
    ASSERT_TRUE(object && array);
    EXPECT_EQ(object->url, "https://a/r");
    EXPECT_EQ(object->filename, "r.pdf");
    EXPECT_EQ(array->url, object->url);
    EXPECT_EQ(array->filename, object->filename);

    // Both ends of the byte range, 0 and 255, come back unchanged, with binary given before
    // filename.
    auto bytes = decode_arg<BinaryDownloadParams>(
        "download_file_by_binary", R"({"params":{"binary":[0,1,127,255],"filename":"b"}})",
        "params");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->binary, (std::vector<std::uint8_t>{0, 1, 127, 255}));
}

}  // namespace
}  // namespace wovo
