/*
 * Runs hide_on_close and window_event_handler against a fake window that records each operation by
 * name and can fail any one of them. The first test hands hide_on_close a scheduler lambda that
 * stores the requested delay and task instead of running them. It compares the calls made at once,
 * then runs the stored task itself and compares what the task adds and what reached stderr. A
 * fullscreen window first leaves fullscreen, and its minimize and hide wait 900 ms. A failing
 * operation stops the sequence with one error line, while a failed fullscreen query is treated as
 * not fullscreen.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "window/close.h"

namespace wovo {
namespace {

using Calls = std::vector<std::string>;

// Records the window operations of a close task; any of them can be made to fail.
class FakeWindow : public shell::Window {
public:
    // The label, like is_visible, placement and monitors, is not recorded, so no expected list
    // contains them.
    const std::string& label() const override { return label_; }
    Status show() override { return op("show"); }
    Status hide() override { return op("hide"); }
    Status minimize() override { return op("minimize"); }
    Status set_focus() override { return op("focus"); }
    Status set_fullscreen(bool on) override { return op(on ? "fullscreen on" : "fullscreen off"); }
    Result<bool> is_visible() override { return true; }
    // The query is recorded before it can fail, so even a failing query leads the expected calls.
    Result<bool> is_fullscreen() override {
        calls.push_back("is_fullscreen");
        if (fullscreen_fails) return fail("no answer");
        return fullscreen;
    }
    Status start_dragging() override { return op("drag"); }
    Status eval(std::string) override { return op("eval"); }
    Result<shell::Placement> placement() override { return shell::Placement{}; }
    Result<std::vector<shell::Monitor>> monitors() override {
        return std::vector<shell::Monitor>{};
    }
    Status set_decorated(bool) override { return op("decorated"); }
    Status set_size(double, double) override { return op("size"); }
    Status set_position(int, int) override { return op("position"); }
    Status maximize() override { return op("maximize"); }

    bool fullscreen = false;
    bool fullscreen_fails = false;
    // Recorded name of the operation to fail, such as "fullscreen off".
    std::string failing;
    Calls calls;

private:
    // Recording comes before the failure check, so the "minimize fails" case expects minimize but
    // not the hide after it.
    Status op(const std::string& what) {
        calls.push_back(what);
        if (what == failing) return fail(what + " failed");
        return {};
    }
    std::string label_ = "wovo";
};

struct CloseCase {
    const char* name;
    bool fullscreen;
    bool fullscreen_fails;
    std::string failing;
    Calls before_wait;  // what happens at once
    bool waits;         // a 900 ms timer was asked for
    Calls after_wait;   // what the timer's task does
    // When true, stderr must be exactly "internal error: " plus the failing name, " failed" and a
    // newline; otherwise it must be empty.
    bool error_line;
};

TEST(CloseToHide, TaskStatesAgainstAFakeWindow) {
    const CloseCase cases[] = {
        {"not fullscreen",
         false,
         false,
         "",
         {"is_fullscreen", "minimize", "hide"},
         false,
         {},
         false},
        {"fullscreen",
         true,
         false,
         "",
         {"is_fullscreen", "fullscreen off"},
         true,
         {"minimize", "hide"},
         false},
        {"fullscreen query fails",
         false,
         true,
         "",
         {"is_fullscreen", "minimize", "hide"},
         false,
         {},
         false},
        {"minimize fails",
         false,
         false,
         "minimize",
         {"is_fullscreen", "minimize"},
         false,
         {},
         true},
        {"hide fails",
         false,
         false,
         "hide",
         {"is_fullscreen", "minimize", "hide"},
         false,
         {},
         true},
        {"leaving fullscreen fails",
         true,
         false,
         "fullscreen off",
         {"is_fullscreen", "fullscreen off"},
         false,
         {},
         true},
        {"minimize fails after the wait",
         true,
         false,
         "minimize",
         {"is_fullscreen", "fullscreen off"},
         true,
         {"minimize"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto window = std::make_shared<FakeWindow>();
        window->fullscreen = c.fullscreen;
        window->fullscreen_fails = c.fullscreen_fails;
        window->failing = c.failing;
        std::vector<std::chrono::milliseconds> waits;
        std::function<void()> pending;
        // Capturing starts before the call so that lines from hide_on_close and from the task run
        // later are both captured.
        testing::internal::CaptureStderr();
        hide_on_close(window, [&](std::chrono::milliseconds delay, std::function<void()> task) {
            waits.push_back(delay);
            pending = std::move(task);
        });
        EXPECT_EQ(window->calls, c.before_wait);
        // Cleared so after_wait covers only the deferred task; without a wait it must stay empty.
        window->calls.clear();
        if (c.waits) {
            // An assertion, since calling an empty pending function would throw.
            ASSERT_EQ(waits,
                      (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(900)}));
            pending();
        } else {
            EXPECT_TRUE(waits.empty());
        }
        EXPECT_EQ(window->calls, c.after_wait);
        std::string err = testing::internal::GetCapturedStderr();
        if (c.error_line)
            EXPECT_EQ(err, "internal error: " + c.failing + " failed\n");
        else
            EXPECT_EQ(err, "");
    }
}

// Destroy and other events keep prevent_close false; only a close request is stopped.
TEST(CloseToHide, HandlerCancelsOnlyCloseRequests) {
    auto window = std::make_shared<FakeWindow>();
    for (auto kind : {shell::WindowEvent::Kind::Destroyed, shell::WindowEvent::Kind::Other}) {
        shell::WindowEvent event{kind, window};
        window_event_handler(event);
        EXPECT_FALSE(event.prevent_close);
    }
    shell::WindowEvent close{shell::WindowEvent::Kind::CloseRequested, window};
    window_event_handler(close);
    EXPECT_TRUE(close.prevent_close);
}

}  // namespace
}  // namespace wovo
