/*
 * Checks how data_dir picks the per-application folder from HOME and XDG_CONFIG_HOME, and how
 * ensure_dir creates exactly one missing level with the process umask, accepts anything already
 * present, and reports a missing parent as an OS error. Each test works inside a scratch folder
 * made in SetUp and removed with all its contents in TearDown.
 */
#include "data_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "scoped_env.h"

namespace wovo {
namespace {

namespace fs = std::filesystem;

class DataDir : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the folder name keeps two runs of this test binary from sharing one
        // scratch folder.
        root_ = fs::temp_directory_path() / ("wovo-data-dir-" + std::to_string(::getpid()));
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path root_;
    testing::ScopedEnv env_;
};

TEST_F(DataDir, IsTheConfigDirectoryJoinedWithTheProductName) {
    env_.set("HOME", root_.string());
    env_.set("XDG_CONFIG_HOME", std::nullopt);
    // With XDG_CONFIG_HOME unset the result is HOME/.config joined with the name given.
    EXPECT_EQ(data_dir("Wovo"), root_ / ".config" / "Wovo");
    // Taken verbatim, blanks and all.
    EXPECT_EQ(data_dir("My App"), root_ / ".config" / "My App");
    env_.set("XDG_CONFIG_HOME", (root_ / "xdg").string());
    // An absolute XDG_CONFIG_HOME replaces HOME/.config entirely.
    EXPECT_EQ(data_dir("Wovo"), root_ / "xdg" / "Wovo");
    // A relative XDG_CONFIG_HOME is not a configuration directory.
    env_.set("XDG_CONFIG_HOME", "relative/dir");
    EXPECT_EQ(data_dir("Wovo"), root_ / ".config" / "Wovo");
}

TEST_F(DataDir, CreatesOneLevelWithTheUmask) {
    // The umask 027 gives 0777 & ~027 = 0750, checked below; it is put back before the ASSERT,
    // which would otherwise return with the mask still set.
    mode_t old = ::umask(027);
    auto dir = root_ / "made";
    Status made = ensure_dir(dir);
    ::umask(old);
    ASSERT_TRUE(made) << made.error();
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0750u);
}

TEST_F(DataDir, LeavesWhatExistsAlone) {
    auto dir = root_ / "existing";
    fs::create_directories(dir);
    std::ofstream(dir / "keep") << "x";
    EXPECT_TRUE(ensure_dir(dir));
    EXPECT_TRUE(fs::exists(dir / "keep"));
    // A plain file where the directory should be counts as existing.
    auto file = root_ / "plain";
    std::ofstream(file) << "x";
    // ensure_dir reports success and leaves the regular file as it is.
    EXPECT_TRUE(ensure_dir(file));
    EXPECT_TRUE(fs::is_regular_file(file));
}

TEST_F(DataDir, NeverCreatesTheParent) {
    auto dir = root_ / "missing" / "Wovo";
    Status made = ensure_dir(dir);
    ASSERT_FALSE(made);
    // The error is the OS description of ENOENT followed by its number.
    EXPECT_EQ(made.error(), "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(root_ / "missing"));
}

}  // namespace
}  // namespace wovo
