// Download helpers: notice language, free names, name reduction and reservation, the downloads
// folder, and saving bytes the page already holds.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "downloads/downloads.h"
#include "downloads/engine_downloads.h"
#include "downloads/naming.h"
#include "downloads/notices.h"
#include "downloads/staged_file.h"
#include "scoped_env.h"
#include "temp_files.h"
#include "wovo/base/os_error.h"
#include "wovo/base/xdg.h"

namespace wovo {
namespace {
namespace fs = std::filesystem;
using namespace wovo::testing;

// Base fixture: every test gets a fresh folder from make_temp_dir, deleted with everything in it
// afterwards.
class DownloadTempTest : public ::testing::Test {
protected:
    void SetUp() override { dir_ = make_temp_dir(); }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

// ---- free names ------------------------------------------------------------------------------

enum class Kind { File, Folder, BrokenLink, LinkToFile };
// One entry to create before asking for a free name; the kind defaults to a regular file, so most
// cases give only the name.
struct Existing {
    std::string name;
    Kind kind = Kind::File;
};
struct FreeNameCase {
    std::string wanted;
    std::vector<Existing> existing;
    std::string expected;
};

class FreeNameTest : public DownloadTempTest {
protected:
    // Builds one entry as its Kind says; LinkToFile also writes a file named "target", which is
    // one reason each case starts from an empty folder.
    void create(const Existing& e) {
        const fs::path path = dir_ / e.name;
        switch (e.kind) {
            case Kind::File:
                write_file(path, "x");
                break;
            case Kind::Folder:
                fs::create_directory(path);
                break;
            case Kind::BrokenLink:
                // A dangling link: "nowhere" is never created, so stat on the link fails.
                fs::create_symlink(dir_ / "nowhere", path);
                break;
            case Kind::LinkToFile:
                write_file(dir_ / "target", "x");
                fs::create_symlink(dir_ / "target", path);
                break;
        }
    }
};

TEST_F(FreeNameTest, NumbersTakenNames) {
    // Each case is the wanted name, the entries already present and the expected answer. A
    // trailing "-N" before the last dot is read as a number and incremented ("report-7.pdf" gives
    // "report-8.pdf", "x-007.txt" gives 7 + 1 = "x-8.txt" without the zeros, "x-+5.txt" gives
    // "x-6.txt"); a bare "-" or "-+" or "1a" is not a number, so "-1" is appended instead
    // ("x-.txt" gives "x--1.txt"). Only the last dot starts the extension ("a.tar.gz" gives
    // "a.tar-1.gz").
    const std::vector<FreeNameCase> cases = {
        {"report.pdf", {{"report.pdf"}}, "report-1.pdf"},
        {"report.pdf", {{"report.pdf"}, {"report-1.pdf"}}, "report-2.pdf"},
        {"report.pdf", {{"report.pdf"}, {"report-1.pdf"}, {"report-2.pdf"}}, "report-3.pdf"},
        {"report-7.pdf", {{"report-7.pdf"}}, "report-8.pdf"},
        {"scan-3.png", {{"scan-3.png"}}, "scan-4.png"},
        {"photo-2023.jpg", {{"photo-2023.jpg"}}, "photo-2024.jpg"},
        {"my-file.txt", {{"my-file.txt"}}, "my-file-1.txt"},
        {"a.tar.gz", {{"a.tar.gz"}}, "a.tar-1.gz"},
        {"x-007.txt", {{"x-007.txt"}}, "x-8.txt"},
        {"x-+5.txt", {{"x-+5.txt"}}, "x-6.txt"},
        {"x-.txt", {{"x-.txt"}}, "x--1.txt"},
        {"x-+.txt", {{"x-+.txt"}}, "x-+-1.txt"},
        {"x-1a.txt", {{"x-1a.txt"}}, "x-1a-1.txt"},
        {"notes.", {{"notes."}}, "notes-1."},
        {"report.pdf", {}, "report.pdf"},
        // The counter is 32 bits: its largest value wraps, anything larger is not a number.
        {"x-4294967295.txt", {{"x-4294967295.txt"}}, "x-0.txt"},
        {"x-4294967296.txt", {{"x-4294967296.txt"}}, "x-4294967296-1.txt"},
        // Names without an extension number the whole name.
        {"README", {{"README"}}, "README-1"},
        {"README", {{"README"}, {"README-1"}}, "README-2"},
        {"README-3", {{"README-3"}}, "README-4"},
        {".env", {{".env"}}, ".env-1"},
        {".env.local", {{".env.local"}}, ".env-1.local"},
        // What counts as taken: anything stat reaches.
        {"report.pdf", {{"report.pdf", Kind::Folder}}, "report-1.pdf"},
        {"report.pdf", {{"report.pdf", Kind::LinkToFile}}, "report-1.pdf"},
        {"report.pdf", {{"report.pdf", Kind::BrokenLink}}, "report.pdf"},
    };
    for (const auto& c : cases) {
        // The folder is rebuilt per case so entries of one case never make a name taken in the
        // next.
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        for (const auto& e : c.existing) create(e);
        // The full path goes in and a full path in the same folder must come out; with nothing
        // taken the wanted name is returned as is.
        EXPECT_EQ(check_file_or_append(dir_ / c.wanted), dir_ / c.expected) << c.wanted;
    }
}

// ---- notice language -------------------------------------------------------------------------

TEST(DownloadMessageTest, ChineseOnlyWhenLangStartsWithLowerCaseZh) {
    // Only a LANG that starts with lower-case "zh" and is valid UTF-8 gives Chinese: "ZH_CN", the
    // single letter "z", an empty or unset LANG, and values holding byte sequences that strict
    // UTF-8 rejects all give English.
    const std::vector<std::string> english = {
        "Start downloading~",
        "Download successful, saved to download directory~",
        "Download failed, please check your network connection~",
    };
    // Same order as the English table, so index i names the same kind of notice in both.
    const std::vector<std::string> chinese = {
        "开始下载中~",
        "下载成功，已保存到下载目录~",
        "下载失败，请检查你的网络连接~",
    };
    struct Case {
        std::optional<std::string> lang;
        bool chinese;
    };
    const std::vector<Case> cases = {
        {"zh_CN.UTF-8", true},
        {"zh", true},
        {"zh_TW.Big5", true},
        {"en_US.UTF-8", false},
        {"ZH_CN", false},
        {"z", false},
        {"", false},
        {std::nullopt, false},
        {"zh_CN.\xff", false},
        {"zh\xc0\x80", false},
        {"zh\xed\xa0\x80", false},
    };
    ScopedEnv env;
    // The three kinds in the order of the two text tables, so kinds[i] pairs with english[i] and
    // chinese[i].
    const DownloadMessage kinds[] = {DownloadMessage::Start, DownloadMessage::Success,
                                     DownloadMessage::Failure};
    for (const auto& c : cases) {
        // Setting nullopt removes LANG, which is what the "(unset)" label reports.
        env.set("LANG", c.lang);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(get_download_message(kinds[i]), c.chinese ? chinese[i] : english[i])
                << (c.lang ? *c.lang : "(unset)");
        }
    }
}

TEST(ToastScriptTest, WrapsTheMessageInOneCall) {
    // The message is placed in one double-quoted argument to wovoToast and the statement ends with
    // a semicolon; Chinese text passes through unchanged.
    EXPECT_EQ(toast_script("Start downloading~"), "wovoToast(\"Start downloading~\");");
    EXPECT_EQ(toast_script("开始下载中~"), "wovoToast(\"开始下载中~\");");
}

// ---- name reduction --------------------------------------------------------------------------

TEST(ReduceFileNameTest, KeepsNamesInsideTheFolder) {
    // Slashes and NUL bytes become "_", so "../../etc/passwd" turns into ".._.._etc_passwd" and
    // "/" into "_"; "", "." and "..", which would name nothing or a folder, become "download",
    // while "...", ".hidden", backslashes and non-ASCII letters are kept as ordinary name
    // characters.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"report.pdf", "report.pdf"},
        {"a/b.txt", "a_b.txt"},
        {"../../etc/passwd", ".._.._etc_passwd"},
        {"/etc/passwd", "_etc_passwd"},
        {"/", "_"},
        {"dir/", "dir_"},
        {std::string("a\0b", 3), "a_b"},
        {"", "download"},
        {".", "download"},
        {"..", "download"},
        {"...", "..."},
        {".hidden", ".hidden"},
        {"a\\b", "a\\b"},
        {"名前.txt", "名前.txt"},
        // The form of our own temporaries would be taken for a leftover at the next start.
        {".wovo-1-abcdef.part", "_.wovo-1-abcdef.part"},
        {".wovo-1-abcdef.part.txt", ".wovo-1-abcdef.part.txt"},
    };
    for (const auto& [name, expected] : cases) {
        const std::string reduced = reduce_file_name(name);
        EXPECT_EQ(reduced, expected) << name;
        // Whatever comes in, the result must be one path component, so joining it to the downloads
        // folder stays inside that folder.
        EXPECT_EQ(fs::path(reduced).filename().string(), reduced) << name;
    }
}

// ---- reservations ----------------------------------------------------------------------------

using NameReservationTest = DownloadTempTest;

TEST_F(NameReservationTest, ReservationsNeverShareAName) {
    auto first = NameReservation::acquire(dir_ / "a.txt");
    auto second = NameReservation::acquire(dir_ / "a.txt");
    // The first reservation gets the name itself.
    EXPECT_EQ(first.path(), dir_ / "a.txt");
    // The second sees a.txt held and numbers as check_file_or_append does.
    EXPECT_EQ(second.path(), dir_ / "a-1.txt");
    // Reserving only marks a name in memory; the folder stays empty.
    EXPECT_TRUE(names_in(dir_).empty()) << "reserving must not create files";

    // A real file blocks a name too: a.txt and a-1.txt are held and a-2.txt exists, so the third
    // reservation gets a-3.txt.
    write_file(dir_ / "a-2.txt", "x");
    auto third = NameReservation::acquire(dir_ / "a.txt");
    EXPECT_EQ(third.path(), dir_ / "a-3.txt");

    // Releasing frees a.txt at once; the reservation made on the next line is a temporary and ends
    // with that statement.
    first.release();
    EXPECT_EQ(NameReservation::acquire(dir_ / "a.txt").path(), dir_ / "a.txt");
    {
        // The move keeps a-1.txt held through `moved`; asking for a-1.txt then passes a-1 (held),
        // a-2 (file) and a-3 (held by third) and lands on a-4.txt.
        NameReservation moved = std::move(second);
        EXPECT_EQ(NameReservation::acquire(dir_ / "a-1.txt").path(), dir_ / "a-4.txt");
    }
    // `moved` was destroyed at the closing brace, and destroying a reservation frees its name, so
    // a-1.txt is available again.
    EXPECT_EQ(NameReservation::acquire(dir_ / "a-1.txt").path(), dir_ / "a-1.txt");
}

TEST_F(NameReservationTest, ConcurrentReservationsAreDistinct) {
    // 8 threads times 16 reservations of the same name, all kept alive in `held`, give 128
    // reservations.
    constexpr int kThreads = 8;
    constexpr int kEach = 16;
    std::mutex mutex;
    std::vector<NameReservation> held;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                auto r = NameReservation::acquire(dir_ / "same.bin");
                // The lock guards only the shared vector; acquire itself runs unlocked, so the
                // threads really race for names.
                std::lock_guard lock(mutex);
                held.push_back(std::move(r));
            }
        });
    }
    for (auto& t : threads) t.join();
    std::set<fs::path> expected = {dir_ / "same.bin"};
    // The expected names are same.bin plus same-1.bin through same-127.bin, 128 in all.
    for (int i = 1; i < kThreads * kEach; ++i) {
        expected.insert(dir_ / ("same-" + std::to_string(i) + ".bin"));
    }
    std::set<fs::path> got;
    for (const auto& r : held) got.insert(r.path());
    // Set equality also catches a duplicate, because a repeated path would leave `got` with fewer
    // than 128 names.
    EXPECT_EQ(got, expected);
}

// ---- downloads folder ------------------------------------------------------------------------

class DownloadsDirTest : public DownloadTempTest {
protected:
    void SetUp() override {
        // HOME points into the scratch folder, XDG_CONFIG_HOME is cleared so HOME/.config is the
        // config folder, and LANG is English so expected notices are the English ones.
        DownloadTempTest::SetUp();
        home_ = dir_ / "home";
        fs::create_directory(home_);
        env_.set("HOME", home_.string());
        env_.set("XDG_CONFIG_HOME", std::nullopt);
        env_.set("LANG", "en_US.UTF-8");
    }
    fs::path home_;
    ScopedEnv env_;
};

TEST_F(DownloadsDirTest, DownloadsDirFollowsUserDirs) {
    struct Case {
        std::optional<std::string> user_dirs;
        std::string expected;  // "~" stands for the home folder
    };
    // Only a double-quoted value is used, and only when it is "$HOME" alone, "$HOME/..." or an
    // absolute path; a trailing slash is dropped, spaces around the key and "=" are allowed, the
    // last XDG_DOWNLOAD_DIR line wins, and \" inside the quotes becomes a quote. A relative path,
    // "$HOMEWORK", an unquoted or unclosed value, a commented line or another key falls back to
    // ~/Downloads.
    const std::vector<Case> cases = {
        {std::nullopt, "~/Downloads"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/Stuff\"\n", "~/Stuff"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/Stuff/\"\n", "~/Stuff"},
        {"  XDG_DOWNLOAD_DIR = \"$HOME/My Files\"\n", "~/My Files"},
        {"XDG_DOWNLOAD_DIR=\"/srv/dl\"\n", "/srv/dl"},
        {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", "~"},
        {"XDG_DOWNLOAD_DIR=\"relative/dl\"\n", "~/Downloads"},
        {"XDG_DOWNLOAD_DIR=\"$HOMEWORK/dl\"\n", "~/Downloads"},
        {"XDG_DOWNLOAD_DIR=$HOME/unquoted\n", "~/Downloads"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/unclosed\n", "~/Downloads"},
        {"# XDG_DOWNLOAD_DIR=\"$HOME/commented\"\n", "~/Downloads"},
        {"XDG_MUSIC_DIR=\"$HOME/Music\"\nXDG_DOWNLOAD_DIRX=\"$HOME/x\"\n", "~/Downloads"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n", "~/b"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/a\\\"b\"\n", "~/a\"b"},
    };
    fs::create_directories(home_ / ".config");
    for (const auto& c : cases) {
        // Removing first makes the no-file case really have no file; fs::remove returns false
        // rather than failing when nothing is there.
        fs::remove(home_ / ".config" / "user-dirs.dirs");
        if (c.user_dirs) write_file(home_ / ".config" / "user-dirs.dirs", *c.user_dirs);
        const std::string expected =
            c.expected.starts_with("~") ? home_.string() + c.expected.substr(1) : c.expected;
        const auto dir = downloads_dir();
        // Every case expects some folder, since the ~/Downloads fallback is available once HOME is
        // set.
        ASSERT_TRUE(dir.has_value());
        EXPECT_EQ(dir->string(), expected) << (c.user_dirs ? *c.user_dirs : "(no file)");
    }
}

TEST_F(DownloadsDirTest, DownloadsDirReadsXdgConfigHome) {
    const fs::path config = dir_ / "config";
    fs::create_directories(config);
    fs::create_directories(home_ / ".config");
    write_file(config / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/FromXdg\"\n");
    write_file(home_ / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/FromHome\"\n");
    env_.set("XDG_CONFIG_HOME", config.string());
    // An absolute XDG_CONFIG_HOME wins over HOME/.config even when both hold a file.
    EXPECT_EQ(downloads_dir(), home_ / "FromXdg");
    env_.set("XDG_CONFIG_HOME", "relative");  // not absolute: ignored
    EXPECT_EQ(downloads_dir(), home_ / "FromHome");
    // Looking the folder up never creates it.
    EXPECT_FALSE(fs::exists(home_ / "FromXdg"));
    EXPECT_FALSE(fs::exists(home_ / "FromHome"));
}

TEST(OsErrorTextTest, DescribesAndNumbers) {
    // The text is the description of the errno followed by "(os error N)", the form every error
    // compared below has.
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

// ---- saving bytes the page holds -------------------------------------------------------------

struct Toasts {
    // Collects each script handed to the sink; the mutex covers calls made from a thread other
    // than the test's.
    std::mutex mutex;
    std::vector<std::string> scripts;
    RunScript sink() {
        // The lambda captures this, so a Toasts must outlive every sink it hands out.
        return [this](std::string script) {
            std::lock_guard lock(mutex);
            scripts.push_back(std::move(script));
        };
    }
};

std::vector<std::string> notices(std::initializer_list<DownloadMessage> kinds) {
    // Expected scripts are built with the same message and script functions, so they follow
    // whatever LANG the test set.
    std::vector<std::string> out;
    for (auto k : kinds) out.push_back(toast_script(get_download_message(k)));
    return out;
}

class BinaryDownloadTest : public DownloadsDirTest {
protected:
    void SetUp() override {
        // With no user-dirs.dirs file the save folder falls back to HOME/Downloads; it is created
        // here because saving does not create it.
        DownloadsDirTest::SetUp();
        downloads_ = home_ / "Downloads";
        fs::create_directory(downloads_);
    }
    fs::path downloads_;
};

TEST_F(BinaryDownloadTest, SavesUnderAFreePlainName) {
    struct Case {
        std::string filename;
        std::vector<std::uint8_t> bytes;
        std::vector<std::string> existing;
        std::string saved;
    };
    // Each case is the page's file name, its bytes, names already present and the name expected on
    // disk. Bytes 0, 10, 13 and 255 show the content is copied byte for byte, and an empty payload
    // still makes a file; "" reduces to "download", which is taken, so the whole name is numbered
    // as "download-1".
    const std::vector<Case> cases = {
        {"data.bin", {0, 1, 2, 255, 0, 10, 13}, {}, "data.bin"},
        {"empty.txt", {}, {}, "empty.txt"},
        {"report.pdf", {'n', 'e', 'w'}, {"report.pdf"}, "report-1.pdf"},
        {"report.pdf", {'n', 'e', 'w'}, {"report.pdf", "report-1.pdf"}, "report-2.pdf"},
        {"../escape.txt", {'e'}, {}, ".._escape.txt"},
        {"..", {'e'}, {}, "download"},
        {"", {'e'}, {"download"}, "download-1"},
    };
    for (const auto& c : cases) {
        fs::remove_all(downloads_);
        fs::create_directory(downloads_);
        for (const auto& name : c.existing) write_file(downloads_ / name, "old");
        Toasts toasts;
        const Status status = download_file_by_binary({c.filename, c.bytes}, toasts.sink());
        ASSERT_TRUE(status.ok()) << c.filename << ": " << status.error();
        // A successful save sends exactly two notices: Start, then Success.
        EXPECT_EQ(toasts.scripts, notices({DownloadMessage::Start, DownloadMessage::Success}));

        std::set<std::string> expected_names(c.existing.begin(), c.existing.end());
        expected_names.insert(c.saved);
        // Only the old names and the one new name remain, so no temporary or partial file is left
        // in the folder.
        EXPECT_EQ(names_in(downloads_), expected_names) << c.filename;
        EXPECT_EQ(read_file(downloads_ / c.saved), std::string(c.bytes.begin(), c.bytes.end()));
        for (const auto& name : c.existing) EXPECT_EQ(read_file(downloads_ / name), "old");
        // The home folder holds only Downloads, so nothing is staged next to it either.
        EXPECT_EQ(names_in(home_), std::set<std::string>{"Downloads"}) << c.filename;
    }
}

TEST_F(BinaryDownloadTest, FileModeFollowsTheUmask) {
    // Expected modes: 0666 & ~022 = 0644, 0666 & ~077 = 0600 and 0666 & ~0 = 0666, so the file
    // mode comes from the umask rather than a fixed value.
    for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
        const mode_t old = ::umask(mask);
        // The mask in decimal names the file (022 gives "mode-18"), so each pass writes a fresh
        // file.
        const std::string name = "mode-" + std::to_string(mask);
        // The umask is restored right after the call and before the ASSERT, which would return
        // early otherwise.
        const Status status = download_file_by_binary({name, {'x'}}, [](std::string) {});
        ::umask(old);
        ASSERT_TRUE(status.ok()) << status.error();
        struct stat st;
        ASSERT_EQ(::stat((downloads_ / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << name;
    }
}

TEST_F(BinaryDownloadTest, MissingFolderIsNotCreated) {
    // Without the folder the save fails with ENOENT yet still sends Start then Failure.
    fs::remove_all(downloads_);
    Toasts toasts;
    const Status status = download_file_by_binary({"a.txt", {'x'}}, toasts.sink());
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "No such file or directory (os error 2)");
    EXPECT_EQ(toasts.scripts, notices({DownloadMessage::Start, DownloadMessage::Failure}));
    // The home folder stays empty, so the missing folder is not created.
    EXPECT_TRUE(names_in(home_).empty());
}

TEST_F(BinaryDownloadTest, FolderThatIsAFileFails) {
    fs::remove_all(downloads_);
    // A regular file sits where the folder should be; the save fails with ENOTDIR.
    write_file(downloads_, "not a folder");
    Toasts toasts;
    const Status status = download_file_by_binary({"a.txt", {'x'}}, toasts.sink());
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "Not a directory (os error 20)");
    EXPECT_EQ(toasts.scripts, notices({DownloadMessage::Start, DownloadMessage::Failure}));
    // The file in the folder's place keeps its text.
    EXPECT_EQ(read_file(downloads_), "not a folder");
}

TEST_F(BinaryDownloadTest, OverlongNameFails) {
    Toasts toasts;
    // A 256-byte name gives ENAMETOOLONG; the name is not shortened to fit.
    const Status status = download_file_by_binary({std::string(256, 'a'), {'x'}}, toasts.sink());
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "File name too long (os error 36)");
    EXPECT_EQ(toasts.scripts, notices({DownloadMessage::Start, DownloadMessage::Failure}));
    EXPECT_TRUE(names_in(downloads_).empty());
    // 255 bytes still saves, so the failure is exactly one byte past it.
    EXPECT_TRUE(download_file_by_binary({std::string(255, 'a'), {'x'}}, toasts.sink()).ok());
}

TEST_F(BinaryDownloadTest, FailedWriteLeavesNothing) {
    // A file size limit makes the write fail midway (EFBIG once SIGXFSZ is ignored).
    const std::vector<std::uint8_t> bytes(1 << 20, 'x');
    struct rlimit saved_limit;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_limit), 0);
    // The old handler is kept and put back after the call.
    const auto saved_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved_limit;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    Toasts toasts;
    // The limit and handler are restored right after the call, before any ASSERT, which would
    // return and leave the process limited for every later test.
    const Status status = download_file_by_binary({"big.bin", bytes}, toasts.sink());
    ::setrlimit(RLIMIT_FSIZE, &saved_limit);
    ::signal(SIGXFSZ, saved_handler);

    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "File too large (os error 27)");
    EXPECT_EQ(toasts.scripts, notices({DownloadMessage::Start, DownloadMessage::Failure}));
    EXPECT_TRUE(names_in(downloads_).empty()) << "the partial file must be removed";
}

// Bytes that arrive as a stream, in pieces of `piece` bytes, failing after `fail_after` when set.
ByteReader stream_of(const std::string& bytes, std::size_t piece,
                     std::optional<std::size_t> fail_after = std::nullopt) {
    // The position lives in a shared_ptr, so every copy of the returned reader advances one
    // counter.
    auto at = std::make_shared<std::size_t>(0);
    return [=](std::uint8_t* buffer, std::size_t size) -> Result<std::size_t> {
        // fail_after counts bytes already handed out: with pieces of 4096 and fail_after 8192 the
        // first two reads succeed and the third fails.
        if (fail_after && *at >= *fail_after) return fail("the page went away");
        // n is the least of the caller's buffer, the piece size and what remains, so after the
        // last byte every call returns 0.
        const std::size_t n = std::min({size, piece, bytes.size() - *at});
        std::copy_n(bytes.data() + *at, n, buffer);
        *at += n;
        return n;
    };
}

TEST_F(BinaryDownloadTest, StreamedBytesTakeTheSameRoad) {
    // 3 MiB where byte i is (i * 7) >> 3 cut to a char (0, 0, 1, 2, 3, ...), a value that changes
    // at almost every byte, so a piece repeated, dropped or moved changes the file.
    std::string big(3 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7) >> 3);
    struct Case {
        std::string filename;
        std::string bytes;
        std::size_t piece;
        std::vector<std::string> existing;
        std::string saved;
    };
    // Pieces of 1, 64 KiB and 3 bytes; 3 never lines up with a power-of-two buffer, so each buffer
    // is filled over several reads. The taken and escaping names repeat the in-memory cases.
    const std::vector<Case> cases = {
        {"empty.txt", "", 1, {}, "empty.txt"},
        {"big.bin", big, 1 << 16, {}, "big.bin"},
        {"big.bin", big, 3, {"big.bin"}, "big-1.bin"},
        {"../escape.txt", "e", 1, {}, ".._escape.txt"},
    };
    for (const auto& c : cases) {
        fs::remove_all(downloads_);
        fs::create_directory(downloads_);
        for (const auto& name : c.existing) write_file(downloads_ / name, "old");
        Toasts toasts;
        const Status status =
            download_file_by_binary(c.filename, stream_of(c.bytes, c.piece), toasts.sink());
        ASSERT_TRUE(status.ok()) << c.filename << ": " << status.error();
        EXPECT_EQ(toasts.scripts, notices({DownloadMessage::Start, DownloadMessage::Success}));
        EXPECT_EQ(read_file(downloads_ / c.saved), c.bytes) << c.filename;
        for (const auto& name : c.existing) EXPECT_EQ(read_file(downloads_ / name), "old");
    }
}

TEST_F(BinaryDownloadTest, StreamThatBreaksOffLeavesNothing) {
    Toasts toasts;
    const Status status = download_file_by_binary(
        "cut.bin", stream_of(std::string(1 << 20, 'x'), 4096, 8192), toasts.sink());
    ASSERT_FALSE(status.ok());
    // The reader's own message is passed through unchanged as the error.
    EXPECT_EQ(status.error(), "the page went away");
    EXPECT_EQ(toasts.scripts, notices({DownloadMessage::Start, DownloadMessage::Failure}));
    // No partial file remains after the break.
    EXPECT_TRUE(names_in(downloads_).empty());
}

TEST_F(BinaryDownloadTest, ChineseNoticesFollowLang) {
    // LANG set after SetUp is what both notices follow.
    env_.set("LANG", "zh_CN.UTF-8");
    Toasts toasts;
    ASSERT_TRUE(download_file_by_binary({"a.txt", {'x'}}, toasts.sink()).ok());
    EXPECT_EQ(toasts.scripts,
              (std::vector<std::string>{"wovoToast(\"开始下载中~\");",
                                        "wovoToast(\"下载成功，已保存到下载目录~\");"}));
}

// ---- staged files: nothing replaced, nothing left behind -------------------------------------

using StagedFileTest = BinaryDownloadTest;

// Files appear after create and before commit; commit must pick the next name free at that moment,
// keep each intruder's contents and leave no temporary, for both stagings.
TEST_F(StagedFileTest, CommitNeverReplacesAFileThatAppearedMeanwhile) {
    using Staging = StagedFile::Staging;
    struct Case {
        Staging staging;
        std::vector<std::string> intruders;  // created after the name was chosen
        std::string saved;
    };
    const std::vector<Case> cases = {
        {Staging::Unnamed, {}, "a.txt"},
        {Staging::Unnamed, {"a.txt"}, "a-1.txt"},
        {Staging::Unnamed, {"a.txt", "a-1.txt", "a-2.txt"}, "a-3.txt"},
        {Staging::Named, {}, "a.txt"},
        {Staging::Named, {"a.txt"}, "a-1.txt"},
        {Staging::Named, {"a.txt", "a-1.txt", "a-2.txt"}, "a-3.txt"},
    };
    for (const auto& c : cases) {
        const std::string label = (c.staging == Staging::Named ? "named, " : "unnamed, ") +
                                  std::to_string(c.intruders.size()) + " intruders";
        fs::remove_all(downloads_);
        fs::create_directory(downloads_);
        auto staged = StagedFile::create("a.txt", c.staging);
        ASSERT_TRUE(staged.ok()) << staged.error();
        // The test writes straight to the descriptor the staged file exposes.
        ASSERT_EQ(::write((*staged)->fd(), "ours", 4), 4);
        // Each intruder holds its own text, so a replaced file would show.
        for (const auto& name : c.intruders) write_file(downloads_ / name, "theirs " + name);
        const auto saved = (*staged)->commit();
        ASSERT_TRUE(saved.ok()) << label << ": " << saved.error();
        EXPECT_EQ(*saved, downloads_ / c.saved) << label;
        EXPECT_EQ(read_file(downloads_ / c.saved), "ours") << label;
        for (const auto& name : c.intruders) {
            EXPECT_EQ(read_file(downloads_ / name), "theirs " + name) << label;
        }
        std::set<std::string> expected(c.intruders.begin(), c.intruders.end());
        expected.insert(c.saved);
        // The set must equal intruders plus the saved name, so any leftover temporary fails here.
        EXPECT_EQ(names_in(downloads_), expected) << label << ": a temporary was left behind";
    }
}

TEST_F(StagedFileTest, AnUnnamedFileHasNoEntryWhileWritten) {
    auto staged = StagedFile::create("quiet.bin");
    ASSERT_TRUE(staged.ok()) << staged.error();
    // The test folder's file system supports O_TMPFILE (ext4, tmpfs, btrfs, xfs do).
    ASSERT_FALSE((*staged)->named());
    // 100000 bytes are written while the folder is watched for an entry.
    const std::string bytes(100'000, 'q');
    ASSERT_EQ(::write((*staged)->fd(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
    EXPECT_TRUE(names_in(downloads_).empty());
    struct stat st;
    ASSERT_EQ(::fstat((*staged)->fd(), &st), 0);
    // fstat on the descriptor sees all the bytes even though no name shows them.
    EXPECT_EQ(st.st_size, static_cast<off_t>(bytes.size()));

    // Discarded: nothing ever appears.
    (*staged)->discard();
    EXPECT_TRUE(names_in(downloads_).empty());

    // A process killed while writing leaves nothing either.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto file = StagedFile::create("killed.bin");
        // The child exits with 1 if it cannot stage or write, which WIFSIGNALED below tells apart
        // from the kill.
        if (!file.ok() || ::write((*file)->fd(), "x", 1) != 1) ::_exit(1);
        ::kill(::getpid(), SIGKILL);
        ::_exit(2);
    }
    int wstatus = 0;
    ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
    ASSERT_TRUE(WIFSIGNALED(wstatus)) << "the child failed before it was killed";
    // The killed child's unnamed file leaves no entry.
    EXPECT_TRUE(names_in(downloads_).empty());

    // The same name as the discarded file; since nothing was left, commit gets quiet.bin without a
    // number.
    auto committed = StagedFile::create("quiet.bin");
    ASSERT_TRUE(committed.ok());
    ASSERT_EQ(::write((*committed)->fd(), "done", 4), 4);
    ASSERT_TRUE((*committed)->commit().ok());
    EXPECT_EQ(names_in(downloads_), std::set<std::string>{"quiet.bin"});
    EXPECT_EQ(read_file(downloads_ / "quiet.bin"), "done");
}

TEST_F(StagedFileTest, FileModeFollowsTheUmaskInBothStagings) {
    // Both stagings under 022 and 077 give 0644 and 0600; the umask is in force only during create
    // and is restored before any check.
    for (const auto staging : {StagedFile::Staging::Unnamed, StagedFile::Staging::Named}) {
        for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
            const mode_t old = ::umask(mask);
            auto staged = StagedFile::create("mode.bin", staging);
            ::umask(old);
            ASSERT_TRUE(staged.ok()) << staged.error();
            const auto saved = (*staged)->commit();
            ASSERT_TRUE(saved.ok()) << saved.error();
            struct stat st;
            ASSERT_EQ(::stat(saved->c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << *saved;
        }
    }
}

// ---- leftovers of earlier runs ---------------------------------------------------------------

// The id of a process that has ended (and been reaped), so that no process has it for now.
pid_t ended_pid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int wstatus = 0;
    ::waitpid(child, &wstatus, 0);
    // The pid is returned after waitpid, so no process holds it until the system hands it out
    // again.
    return child;
}

TEST(TemporaryNameTest, OwnFormCarriesThePid) {
    // temporary_name must give the form that temporary_owner parses back to this process.
    const std::string name = temporary_name();
    EXPECT_EQ(temporary_owner(name), ::getpid()) << name;
    // Two calls give different names, so two files staged at once do not collide.
    EXPECT_NE(temporary_name(), name);
    // A name matches only with the exact ".wovo-" start and ".part" end, a decimal pid without
    // leading zero that fits in pid_t, and exactly six letters or digits after it; anything else
    // gives nullopt.
    const std::vector<std::pair<std::string, std::optional<pid_t>>> cases = {
        {".wovo-123-aB3xYz.part", 123},
        {".wovo-123-aB3xY.part", std::nullopt},
        {".wovo-123-aB3xYzz.part", std::nullopt},
        {".wovo-123-aB3-Yz.part", std::nullopt},
        {".wovo-0123-aB3xYz.part", std::nullopt},
        {".wovo--aB3xYz.part", std::nullopt},
        {".wovo-12a-aB3xYz.part", std::nullopt},
        {".wovo-99999999999-aB3xYz.part", std::nullopt},
        {"wovo-123-aB3xYz.part", std::nullopt},
        {".wovo-123-aB3xYz.part-1", std::nullopt},
        {".wovo-123-aB3xYz.part.txt", std::nullopt},
        {"x.wovo-123-aB3xYz.part", std::nullopt},
    };
    for (const auto& [text, owner] : cases) EXPECT_EQ(temporary_owner(text), owner) << text;
}

TEST_F(DownloadTempTest, SweepRemovesOnlyOwnTemporariesOfEndedProcesses) {
    // dead has no process, live is this process's running parent, mine is this process; only the
    // dead one's temporaries may go.
    const std::string dead = std::to_string(ended_pid());
    const std::string live = std::to_string(::getppid());
    const std::string mine = std::to_string(::getpid());
    // Links from the swept names point at this file, so its survival shows links are removed
    // without being followed.
    const fs::path outside = dir_ / "outside";
    fs::create_directory(outside);
    write_file(outside / "precious", "keep");
    const fs::path downloads = dir_ / "Downloads";
    fs::create_directory(downloads);

    enum class Make { File, FolderWithFiles, LinkToFile, LinkToFolder, Fifo };
    struct Case {
        std::string name;
        Make make;
        bool removed;
    };
    const std::vector<Case> cases = {
        {".wovo-" + dead + "-aaaaaa.part", Make::File, true},
        {".wovo-" + dead + "-bbbbbb.part", Make::FolderWithFiles, true},
        {".wovo-" + live + "-cccccc.part", Make::File, false},
        {".wovo-" + live + "-dddddd.part", Make::FolderWithFiles, false},
        {".wovo-" + mine + "-eeeeee.part", Make::File, false},
        // Look-alikes of other programs or of the user.
        {".wovo-" + dead + "-aaaaaa.part.txt", Make::File, false},
        {".wovo-" + dead + "-aaaaa.part", Make::File, false},
        {"wovo-" + dead + "-aaaaaa.part", Make::File, false},
        {".wovo-" + dead + "-aaaaaa.part-1", Make::File, false},
        {"." + dead + "-aaaaaa.part", Make::File, false},
        {".wovo-0" + dead + "-aaaaaa.part", Make::File, false},
        {"report.pdf", Make::File, false},
        // Links named like ours are neither followed nor removed.
        {".wovo-" + dead + "-ffffff.part", Make::LinkToFile, false},
        {".wovo-" + dead + "-gggggg.part", Make::LinkToFolder, false},
        {".wovo-" + dead + "-hhhhhh.part", Make::Fifo, false},
    };
    for (const auto& c : cases) {
        const fs::path path = downloads / c.name;
        switch (c.make) {
            case Make::File:
                write_file(path, "x");
                break;
            case Make::FolderWithFiles:
                // A stale folder holds partial engine output, its .wkdownload file and a link
                // leading out of Downloads.
                fs::create_directory(path);
                write_file(path / "download", "partial");
                write_file(path / "download.wkdownload", "partial");
                fs::create_symlink(outside / "precious", path / "link");
                break;
            case Make::LinkToFile:
                fs::create_symlink(outside / "precious", path);
                break;
            case Make::LinkToFolder:
                fs::create_symlink(outside, path);
                break;
            case Make::Fifo:
                // A FIFO named like ours; it must stay, like the links.
                ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
                break;
        }
    }
    // One sweep over the whole case set.
    sweep_stale_temporaries(downloads);
    std::set<std::string> expected;
    for (const auto& c : cases) {
        if (!c.removed) expected.insert(c.name);
    }
    EXPECT_EQ(names_in(downloads), expected);
    // The link inside the removed folder went without touching what it pointed at.
    EXPECT_EQ(names_in(outside), std::set<std::string>{"precious"});
    EXPECT_EQ(read_file(outside / "precious"), "keep");
    // Kept folders keep their contents.
    EXPECT_EQ(read_file(downloads / (".wovo-" + live + "-dddddd.part") / "download"), "partial");
}

// ---- downloads the engine starts -------------------------------------------------------------

// Notices recorded as they arrive, with a bounded wait for the last one.
class NoticeLog {
public:
    // Each script wakes every waiter, which rechecks the count under the lock.
    RunScript sink() {
        return [this](std::string script) {
            std::lock_guard lock(mutex_);
            scripts_.push_back(std::move(script));
            changed_.notify_all();
        };
    }
    // Returns a copy of all scripts once at least count have arrived, or nullopt after 30 seconds,
    // so a missing notice fails the test instead of hanging it.
    std::optional<std::vector<std::string>> wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(30),
                               [&] { return scripts_.size() >= count; })) {
            return std::nullopt;
        }
        return scripts_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> scripts_;
};

class EngineDownloadTest : public BinaryDownloadTest {
protected:
    // The sink's answer to the engine's question, with a watchdog.
    static std::optional<Result<std::string>> destination(shell::EngineDownloadSink& sink,
                                                          const std::string& suggested) {
        // The callback holds the promise through a shared_ptr, so if the wait gives up it can
        // still set it later without touching a destroyed object.
        auto promise = std::make_shared<std::promise<Result<std::string>>>();
        auto future = promise->get_future();
        sink.destination(suggested,
                         [promise](Result<std::string> path) { promise->set_value(path); });
        // No answer within 30 seconds gives nullopt, which the callers report as a failure.
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            return std::nullopt;
        }
        return future.get();
    }
};

TEST_F(EngineDownloadTest, CompletedDownloadTakesAFreeNameAndReplacesNothing) {
    struct Case {
        std::string suggested;
        std::vector<std::string> existing;   // before the download
        std::vector<std::string> intruders;  // created while it runs
        std::string saved;
    };
    // The name is free, taken before, taken during the download, or both. Intruders are written
    // after the engine has its path and before finished, so the final name is chosen at the end:
    // with victim.txt present before and victim-1.txt created during, the file lands at
    // victim-2.txt.
    const std::vector<Case> cases = {
        {"victim.txt", {}, {}, "victim.txt"},
        {"victim.txt", {"victim.txt"}, {}, "victim-1.txt"},
        {"victim.txt", {}, {"victim.txt"}, "victim-1.txt"},
        {"victim.txt", {"victim.txt"}, {"victim-1.txt"}, "victim-2.txt"},
        {".bashrc", {".bashrc"}, {}, ".bashrc-1"},
        {"../x", {}, {}, ".._x"},
        {"", {}, {}, "download"},
    };
    for (const auto& c : cases) {
        fs::remove_all(downloads_);
        fs::create_directory(downloads_);
        for (const auto& name : c.existing) write_file(downloads_ / name, "old " + name);
        NoticeLog log;
        auto sink = engine_download_sink(log.sink());
        const auto path = destination(*sink, c.suggested);
        ASSERT_TRUE(path.has_value()) << "no answer for " << c.suggested;
        ASSERT_TRUE(path->ok()) << path->error();
        const fs::path written(**path);
        // The engine writes into a folder that is ours alone, never at a real name.
        EXPECT_EQ(written.parent_path().parent_path(), downloads_);
        // The private folder has the temporary form owned by this process, the same form the sweep
        // removes once its owner has ended.
        EXPECT_EQ(temporary_owner(written.parent_path().filename().string()), ::getpid());
        // The engine gets a path that does not exist yet; the test writes it as the engine would.
        EXPECT_FALSE(fs::exists(written));
        write_file(written, "engine bytes");
        for (const auto& name : c.intruders) write_file(downloads_ / name, "new " + name);
        // After finished the bytes must appear at the free name and the private folder must be
        // gone, as the name set below checks.
        sink->finished();

        // The end notice can arrive after finished returns, so the test waits for both notices.
        const auto notices_seen = log.wait_for(2);
        ASSERT_TRUE(notices_seen.has_value()) << c.suggested << ": no end notice";
        EXPECT_EQ(*notices_seen, notices({DownloadMessage::Start, DownloadMessage::Success}));
        std::set<std::string> expected;
        for (const auto& name : c.existing) {
            expected.insert(name);
            EXPECT_EQ(read_file(downloads_ / name), "old " + name);
        }
        for (const auto& name : c.intruders) {
            expected.insert(name);
            EXPECT_EQ(read_file(downloads_ / name), "new " + name);
        }
        expected.insert(c.saved);
        EXPECT_EQ(names_in(downloads_), expected) << c.suggested;
        EXPECT_EQ(read_file(downloads_ / c.saved), "engine bytes") << c.suggested;
        // Nothing was created next to Downloads in the home folder.
        EXPECT_EQ(names_in(home_), std::set<std::string>{"Downloads"}) << c.suggested;
    }
}

TEST_F(EngineDownloadTest, FailuresLeaveNothing) {
    enum class Step { AfterDestination, BeforeDestination, MissingFolder };
    // Failure after the engine wrote partial output, failure before the path was asked for, and no
    // Downloads folder at all.
    for (const auto step : {Step::AfterDestination, Step::BeforeDestination, Step::MissingFolder}) {
        fs::remove_all(downloads_);
        if (step != Step::MissingFolder) fs::create_directory(downloads_);
        // A decoy in the home folder that must keep its text whichever step fails.
        write_file(home_ / "victim.txt", "planted");
        NoticeLog log;
        auto sink = engine_download_sink(log.sink());
        if (step == Step::BeforeDestination) {
            // A failure before the answer arrives: the folder made for it must not stay.
            sink->failed("Network Error");
            // Asked for after the failure, the path must come back as an error.
            const auto path = destination(*sink, "victim.txt");
            ASSERT_TRUE(path.has_value());
            EXPECT_FALSE(path->ok());
        } else {
            const auto path = destination(*sink, "victim.txt");
            ASSERT_TRUE(path.has_value());
            if (step == Step::MissingFolder) {
                ASSERT_FALSE(path->ok());
                EXPECT_EQ(path->error(), "No such file or directory (os error 2)");
            } else {
                ASSERT_TRUE(path->ok()) << path->error();
                // Partial output and its .wkdownload companion, both inside the private folder.
                write_file(**path, "partial");
                write_file(**path + ".wkdownload", "partial");
            }
            // When the path itself failed, its error is passed on as the reason.
            sink->failed(path->ok() ? "Network Error" : path->error());
        }
        const auto notices_seen = log.wait_for(2);
        ASSERT_TRUE(notices_seen.has_value());
        EXPECT_EQ(*notices_seen, notices({DownloadMessage::Start, DownloadMessage::Failure}));
        if (step == Step::MissingFolder) {
            // Only the decoy is in the home folder, so no Downloads folder was created.
            EXPECT_EQ(names_in(home_), std::set<std::string>{"victim.txt"});
        } else {
            // Downloads is empty: the private folder and both partial files were removed.
            EXPECT_TRUE(names_in(downloads_).empty());
        }
        EXPECT_EQ(read_file(home_ / "victim.txt"), "planted");
    }
}

}  // namespace
}  // namespace wovo
