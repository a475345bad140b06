/*
 * Checks the window-state file format and the Store that keeps window placements: byte-exact
 * encoding and strict decoding, flag checks, the monitor test for saved positions, the calls
 * restore_new makes on a window, how moved and update keep a snapshot in step with the window, and
 * how save writes the file. Expected bytes are built here by hand so the codec is not checked
 * against itself. The Store tests drive a fake window and app that log each call and answer with a
 * set placement, and each test uses its own temporary directory.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "temp_files.h"
#include "window_state/codec.h"
#include "window_state/service.h"

namespace wovo::window_state {
namespace {

// Little-endian bytes, built by hand rather than by the code under test.
std::string u64(std::uint64_t v) {
    std::string s;
    // Low byte first: u64(4) gives the byte 4 followed by seven zero bytes.
    for (int i = 0; i < 8; ++i) s += char((v >> (8 * i)) & 0xff);
    return s;
}
std::string i32(std::int32_t v) {
    std::string s;
    // Casting to unsigned keeps the two's-complement bits, so i32(-1) yields four 0xff bytes.
    auto u = static_cast<std::uint32_t>(v);
    for (int i = 0; i < 4; ++i) s += char((u >> (8 * i)) & 0xff);
    return s;
}
std::string f64(double v) {
    std::uint64_t bits;
    // memcpy takes the double's bit pattern without breaking aliasing rules, and it is then
    // written in the same byte order as the integers.
    std::memcpy(&bits, &v, 8);
    return u64(bits);
}
// Lays out one entry: an 8-byte label length, the label bytes, width and height as doubles, x, y,
// previous_x and previous_y as 32-bit integers, then one byte each for maximized, visible,
// decorated and fullscreen. A non-empty bools replaces those four bytes, so tests can write values
// the codec must reject.
std::string entry(const std::string& label, const WindowSnapshot& s, std::string bools = "") {
    if (bools.empty())
        bools = {char(s.maximized), char(s.visible), char(s.decorated), char(s.fullscreen)};
    return u64(label.size()) + label + f64(s.width) + f64(s.height) + i32(s.x) + i32(s.y) +
           i32(s.previous_x) + i32(s.previous_y) + bools;
}

// Field order follows entry; kOther has a fractional width, a negative x and every boolean flipped
// against kWovo.
const WindowSnapshot kWovo{900, 600, 100, 50, -20, 7, false, true, true, false};
const WindowSnapshot kOther{1280.5, 720, -1920, 0, 3, 4, true, false, false, true};

TEST(WindowStateFile, TheFileForWovoIsTheDocumented56Bytes) {
    static const char expected[] =
        "\x01\x00\x00\x00\x00\x00\x00\x00"  // one entry
        "\x04\x00\x00\x00\x00\x00\x00\x00"
        "wovo"
        "\x00\x00\x00\x00\x00\x20\x8c\x40"  // 900.0
        "\x00\x00\x00\x00\x00\xc0\x82\x40"  // 600.0
        "\x64\x00\x00\x00\x32\x00\x00\x00"  // 100, 50
        "\xec\xff\xff\xff\x07\x00\x00\x00"  // -20, 7
        "\x00\x01\x01\x00";
    // The literal carries a terminating NUL, one byte more than count 8, label length 8, label 4,
    // two doubles 16, four integers 16 and four booleans 4.
    static_assert(sizeof expected == 56 + 1);
    // The explicit length keeps the embedded zero bytes, where a plain char pointer would stop.
    std::string bytes(expected, 56);
    EXPECT_EQ(encode({{"wovo", kWovo}}), bytes);
    auto decoded = decode(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, (SavedStates{{"wovo", kWovo}}));
}

TEST(WindowStateFile, ReadsValidAndRejectsInvalidFiles) {
    // The second label has a non-ASCII character, so valid multi-byte UTF-8 must pass.
    const std::string two = u64(2) + entry("wovo", kWovo) + entry("zweites Fenster ü", kOther);
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<SavedStates> expected;
    };
    // A nullopt expectation means decode rejects the whole file, with no partial result. Only 0
    // and 1 pass as booleans, the count must be met by whole entries, and bytes after the last
    // entry are ignored.
    const Case cases[] = {
        {"no entries", u64(0), SavedStates{}},
        {"two labels", two, SavedStates{{"wovo", kWovo}, {"zweites Fenster ü", kOther}}},
        {"trailing bytes are ignored", two + "junk",
         SavedStates{{"wovo", kWovo}, {"zweites Fenster ü", kOther}}},
        {"a later duplicate wins", u64(2) + entry("wovo", kOther) + entry("wovo", kWovo),
         SavedStates{{"wovo", kWovo}}},
        {"boolean byte 2", u64(1) + entry("wovo", kWovo, std::string("\x00\x02\x01\x00", 4)),
         std::nullopt},
        {"boolean byte 255", u64(1) + entry("wovo", kWovo, std::string("\x00\x01\x01\xff", 4)),
         std::nullopt},
        {"cut in the middle of an entry", two.substr(0, two.size() - 10), std::nullopt},
        {"cut in the label", u64(1) + u64(4) + "wo", std::nullopt},
        {"count larger than the entries", u64(3) + entry("wovo", kWovo), std::nullopt},
        {"huge label length", u64(1) + u64(~0ull) + "wovo", std::nullopt},
        {"label not UTF-8", u64(1) + entry("wo\xffvo", kWovo), std::nullopt},
        {"overlong UTF-8 label", u64(1) + entry("\xc0\xaf", kWovo), std::nullopt},
        {"empty file", "", std::nullopt},
        {"cut count", std::string("\x01\x00", 2), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode(c.bytes), c.expected);
    }
    // What is written reads back the same.
    SavedStates both{{"wovo", kWovo}, {"zweites Fenster ü", kOther}};
    // Encoding and then decoding both entries must give them back unchanged.
    EXPECT_EQ(decode(encode(both)), both);
}

TEST(WindowStateFlags, OnlyTheSixAspectsAreValid) {
    // 63 sets all six low bits and is valid; 64 is the first higher bit and is reported in
    // decimal, and the largest 32-bit value shows it is printed without wrapping.
    EXPECT_EQ(invalid_flags(0), std::nullopt);
    EXPECT_EQ(invalid_flags(63), std::nullopt);
    EXPECT_EQ(invalid_flags(64), "Invalid state flags bits: 64");
    EXPECT_EQ(invalid_flags(4294967295u), "Invalid state flags bits: 4294967295");
}

TEST(WindowStateMonitors, ACornerMustLieOnAPresentMonitor) {
    // The second monitor in two starts at x 1920, where the first ends.
    const std::vector<MonitorArea> one{{0, 0, 1920, 1080, 1}};
    const std::vector<MonitorArea> two{{0, 0, 1920, 1080, 1}, {1920, 0, 2560, 1440, 1}};
    const std::vector<MonitorArea> hidpi{{0, 0, 3840, 2160, 2}};
    // Only the window's size is used here; each case supplies its own x and y.
    WindowSnapshot s{800, 600};
    struct Case {
        const char* name;
        int x, y;
        const std::vector<MonitorArea>& monitors;
        bool expected;
    };
    // A position passes if some corner of the window lies on a monitor: at -799,500 the top-right
    // corner lands at x 1, while at x 1920 the window starts exactly where the monitor ends and
    // counts as off. Far above puts the bottom edge at -601 + 600 = -1.
    const Case cases[] = {
        {"inside", 100, 100, one, true},
        {"top-left off, bottom-right on", -700, -500, one, true},
        {"only the top-right corner on", -799, 500, one, true},
        {"right of the only monitor", 1920, 0, one, false},
        {"on the second monitor", 2000, 100, two, true},
        {"monitor gone", 4500, 100, two, false},
        {"far above", 0, -601, one, false},
        {"no monitors", 0, 0, {}, false},
        // 800 logical units are 1600 pixels at scale 2: the bottom-right corner reaches in.
        {"scaled size reaches the monitor", -1599, -1199, hidpi, true},
        {"scaled size falls short", -1601, -1201, hidpi, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(on_a_monitor(c.x, c.y, s, c.monitors), c.expected);
    }
}

// Records what the service does to a window, and answers with a given placement.
class FakeWindow : public shell::Window {
public:
    const std::string& label() const override { return label_; }
    Status show() override { return op("show"); }
    Status hide() override { return op("hide"); }
    Status minimize() override { return op("minimize"); }
    Status set_focus() override { return op("focus"); }
    Status set_fullscreen(bool on) override { return op(on ? "fullscreen" : "not fullscreen"); }
    Result<bool> is_visible() override { return now.visible; }
    Result<bool> is_fullscreen() override { return now.fullscreen; }
    Status start_dragging() override { return op("drag"); }
    Status eval(std::string) override { return op("eval"); }
    Result<shell::Placement> placement() override { return now; }
    Result<std::vector<shell::Monitor>> monitors() override { return screens; }
    Status set_decorated(bool on) override { return op(on ? "decorated" : "undecorated"); }
    Status set_size(double w, double h) override {
        return op("size " + std::to_string(int(w)) + "x" + std::to_string(int(h)));
    }
    Status set_position(int x, int y) override {
        return op("position " + std::to_string(x) + "," + std::to_string(y));
    }
    Status maximize() override { return op("maximize"); }

    // What placement, is_visible and is_fullscreen report; tests overwrite it to play the window
    // system.
    shell::Placement now{900, 600, 0, 0, false, false, true, false};
    std::vector<shell::Monitor> screens{{0, 0, 1920, 1080, 1}};
    // A logged call equal to this string fails; empty matches none, since op never logs an empty
    // name.
    std::string failing;
    std::vector<std::string> calls;

private:
    // Each action is logged in order, even one that fails, so tests see exactly where a restore
    // stopped.
    Status op(std::string what) {
        calls.push_back(what);
        if (what == failing) return fail(what + " failed");
        return {};
    }
    std::string label_ = "wovo";
};

using Calls = std::vector<std::string>;

TEST(WindowStateRestore, AppliesTheSavedAspectsInOrder) {
    WindowSnapshot plain{1000, 700, 300, 200, 10, 20, false, true, false, false};
    WindowSnapshot maximized{1000, 700, 0, 0, 300, 200, true, true, true, false};
    WindowSnapshot off_screen{1000, 700, 5000, 200, 10, 20, false, true, true, true};
    WindowSnapshot hidden{1000, 700, 300, 200, 10, 20, false, false, true, false};
    struct Case {
        const char* name;
        WindowSnapshot saved;
        std::uint32_t flags;
        std::string failing;
        Calls expected;
    };
    // Restore goes decorations, size, position, maximize, fullscreen, then show and focus.
    // Position is left out when no corner is on a monitor (5000 is past the default 1920-wide
    // one), maximize only comes for a maximized window, and show and focus only for a visible one.
    // Mask 3 limits it to size and position.
    const Case cases[] = {
        {"plain",
         plain,
         63,
         "",
         {"undecorated", "size 1000x700", "position 300,200", "not fullscreen", "show", "focus"}},
        {"maximized goes to its place before the maximize",
         maximized,
         63,
         "",
         {"decorated", "size 1000x700", "position 300,200", "maximize", "not fullscreen", "show",
          "focus"}},
        {"off every monitor: the window system places it",
         off_screen,
         63,
         "",
         {"decorated", "size 1000x700", "fullscreen", "show", "focus"}},
        {"hidden is not shown",
         hidden,
         63,
         "",
         {"decorated", "size 1000x700", "position 300,200", "not fullscreen"}},
        {"size and position only", plain, 3, "", {"size 1000x700", "position 300,200"}},
        {"an error ends the restore, what came before stays",
         plain,
         63,
         "size 1000x700",
         {"undecorated", "size 1000x700"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own directory, so one case's file cannot carry into the next.
        auto dir = testing::make_temp_dir();
        testing::write_file(dir / ".window-state", encode({{"wovo", c.saved}}));
        Store store(dir / ".window-state");
        store.load();
        FakeWindow window;
        window.failing = c.failing;
        // The log of calls on the fake is what is checked, not a return value.
        store.restore_new(window, c.flags);
        EXPECT_EQ(window.calls, c.expected);
        std::filesystem::remove_all(dir);
    }
}

TEST(WindowStateRestore, NothingUsableSavedRecordsTheWindowAndShowsIt) {
    struct Case {
        const char* name;
        std::optional<std::string> file;
    };
    // None gives a usable entry for wovo: an all-default snapshot counts as nothing saved, one bad
    // boolean byte discards the whole file, and another label does not apply.
    const Case cases[] = {
        {"no file", std::nullopt},
        {"the default state", encode({{"wovo", WindowSnapshot{}}})},
        {"an invalid file", u64(1) + entry("wovo", kWovo, std::string("\x02\x01\x01\x00", 4))},
        {"another label only", encode({{"other", kWovo}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dir = testing::make_temp_dir();
        if (c.file) testing::write_file(dir / ".window-state", *c.file);
        Store store(dir / ".window-state");
        store.load();
        FakeWindow window;
        window.now = {900, 600, 40, 30, false, false, true, false};
        store.restore_new(window, 63);
        EXPECT_EQ(window.calls, (Calls{"show", "focus"}));
        auto recorded = store.saved("wovo");
        ASSERT_TRUE(recorded);
        // The window reported 40,30, so that becomes both the place and the previous place, and
        // visible is recorded true since restore showed the window.
        EXPECT_EQ(*recorded, (WindowSnapshot{900, 600, 40, 30, 40, 30, false, true, true, false}));
        std::filesystem::remove_all(dir);
    }
}

TEST(WindowStateKeeping, MovesAndUpdatesFollowTheWindow) {
    auto dir = testing::make_temp_dir();
    Store store(dir / "cfg" / ".window-state");
    store.load();
    FakeWindow window;
    window.now = {900, 600, 0, 0, false, true, true, false};
    store.restore_new(window, 63);
    // moved copies the old x,y into previous_x,previous_y only when the place changes; the repeat
    // is ignored and an unknown label changes nothing.
    store.moved("wovo", 100, 80);
    store.moved("wovo", 100, 80);  // a resize reports the same place: no move
    store.moved("unknown", 1, 1);
    // previous_x stays 0, not 100, because the repeated report was no move.
    EXPECT_EQ(store.saved("wovo")->previous_x, 0);
    EXPECT_EQ(store.saved("wovo")->x, 100);

    // Maximizing moves the window; its size and place from before are kept.
    window.now = {1920, 1050, 0, 0, true, true, true, false};
    // This move makes 100,80 the previous place.
    store.moved("wovo", 0, 0);
    // While maximized, update takes the flags and the place from moved but keeps the 900x600 size,
    // not the reported 1920x1050.
    ASSERT_TRUE(store.update(window, 63));
    EXPECT_EQ(*store.saved("wovo"),
              (WindowSnapshot{900, 600, 0, 0, 100, 80, true, true, true, false}));

    // Hidden: only the flags change.
    window.now = {1, 1, 7, 7, false, false, false, false};
    // A hidden window's reported 1x1 size and 7,7 place are ignored.
    ASSERT_TRUE(store.update(window, 63));
    EXPECT_EQ(*store.saved("wovo"),
              (WindowSnapshot{900, 600, 0, 0, 100, 80, false, false, false, false}));

    // Selected aspects only.
    window.now = {640, 480, 9, 9, false, true, true, true};
    // With only kVisible in the mask, only the visible flag is copied.
    ASSERT_TRUE(store.update(window, kVisible));
    EXPECT_EQ(*store.saved("wovo"),
              (WindowSnapshot{900, 600, 0, 0, 100, 80, false, true, false, false}));
    std::filesystem::remove_all(dir);
}

TEST(WindowStateKeeping, WithoutPositionsFromTheWindowSystemTheLastKnownOneStays) {
    // With no path, the store works in memory only.
    Store store(std::nullopt);
    FakeWindow window;
    window.now = {900, 600, 0, 0, false, true, true, false};
    store.restore_new(window, 63);
    store.moved("wovo", 100, 80);
    // Wayland: the size, maximized, decorations and fullscreen follow the window; the place not.
    window.now = {700, 500, 0, 0, false, true, false, false};
    // positioned false marks the reported 0,0 as no real place, so update keeps 100,80 from the
    // last move.
    window.now.positioned = false;
    ASSERT_TRUE(store.update(window, 63));
    EXPECT_EQ(*store.saved("wovo"),
              (WindowSnapshot{700, 500, 100, 80, 0, 0, false, true, false, false}));
}

class FakeApp : public shell::App {
public:
    const shell::ShellContext& context() const override { return context_; }
    // Fails, so nothing here creates windows through the app.
    Result<shell::WindowHandle> build_window(shell::WindowOptions) override {
        return fail("not here");
    }
    shell::WindowHandle window(std::string_view label) override {
        // Only wovo resolves; any other label gets nullptr.
        return label == "wovo" ? main : nullptr;
    }
    Status register_shortcut(std::string_view, std::function<void()>,
                             std::function<void(std::string)>) override {
        return {};
    }
    [[noreturn]] void exit(int) override { std::abort(); }
    std::shared_ptr<FakeWindow> main = std::make_shared<FakeWindow>();

private:
    shell::ShellContext context_;
};

TEST(WindowStateSave, WritesTheWholeFileUnderItsNameAndNothingElse) {
    auto dir = testing::make_temp_dir();
    // The file sits in a directory that does not exist yet, which save must create.
    auto file = dir / "com.example.app" / ".window-state";
    testing::write_file(dir / "unrelated", "x");
    Store store(file);
    store.load();
    FakeApp app;
    app.main->now = {900, 600, 100, 50, false, true, true, false};
    store.restore_new(*app.main, 63);
    store.moved("wovo", 100, 50);
    // The store now holds 120,70 with previous 100,50.
    store.moved("wovo", 120, 70);
    ASSERT_TRUE(store.save(app, 63));
    // save reads the window's own placement, so x,y go back to 100,50 while the previous place
    // stays 100,50.
    EXPECT_EQ(testing::read_file(file),
              encode({{"wovo", {900, 600, 100, 50, 100, 50, false, true, true, false}}}));
    // One entry with a 4-byte label is the 56-byte layout of the first file test.
    EXPECT_EQ(testing::read_file(file).size(), 56u);
    // The new directory holds the state file and no other file.
    EXPECT_EQ(testing::names_in(file.parent_path()), (std::set<std::string>{".window-state"}));

    // The window's own place wins over the last reported move at a save; a second save
    // replaces the file.
    app.main->now = {800, 500, 30, 40, false, true, true, false};
    ASSERT_TRUE(store.save(app, 63));
    auto read = decode(testing::read_file(file));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->at("wovo").width, 800);
    EXPECT_EQ(read->at("wovo").x, 30);
    EXPECT_EQ(testing::names_in(file.parent_path()), (std::set<std::string>{".window-state"}));

    // Without a configuration folder a save succeeds and writes nothing.
    Store nowhere(std::nullopt);
    // With no path, save succeeds and writes nothing.
    EXPECT_TRUE(nowhere.save(app, 63));

    // A folder that cannot be made is an error, and the page hears it.
    Store blocked(dir / "unrelated" / "sub" / ".window-state");
    EXPECT_FALSE(blocked.save(app, 63));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace wovo::window_state
