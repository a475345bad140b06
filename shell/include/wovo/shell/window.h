#pragma once
// Handle of one native window with a web view. Safe to use from any thread:
// operations travel to the UI thread in the order they are issued, queries
// wait for the UI thread's answer.
#include <memory>
#include <string>
#include <vector>

#include "wovo/base/result.h"

namespace wovo::shell {

// Where a window is and how it looks: sizes in logical units, positions in physical pixels.
struct Placement {
    double width = 0;  // inner size
    double height = 0;
    int x = 0;  // outer position: the top-left corner of the frame
    int y = 0;
    bool maximized = false;
    bool visible = false;
    bool decorated = true;
    bool fullscreen = false;
    // False where the window system keeps windows' positions from their clients (Wayland): x and
    // y are then not the window's.
    bool positioned = true;
};

// A monitor's area in physical pixels.
struct Monitor {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    double scale = 1;
};

class Window {
public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;

    virtual Status show() = 0;
    virtual Status hide() = 0;
    virtual Status minimize() = 0;
    virtual Status set_focus() = 0;
    virtual Status set_fullscreen(bool on) = 0;
    virtual Result<bool> is_visible() = 0;
    virtual Result<bool> is_fullscreen() = 0;
    virtual Result<Placement> placement() = 0;
    virtual Result<std::vector<Monitor>> monitors() = 0;
    virtual Status set_decorated(bool on) = 0;
    virtual Status set_size(double width, double height) = 0;  // inner size, logical units
    // Outer position, physical pixels; nothing happens where clients cannot place their windows.
    virtual Status set_position(int x, int y) = 0;
    virtual Status maximize() = 0;
    // Starts moving the window with the pointer, as a drag of its title bar would.
    virtual Status start_dragging() = 0;
    // Runs a script in the current top-level page; scripts run in the order handed over.
    virtual Status eval(std::string script) = 0;
};

using WindowHandle = std::shared_ptr<Window>;

// The one document (one page load in one window) that made a call. Events reach
// only it: never a later page of the same window, and never a page that has
// meanwhile lost its admission.
class Page {
public:
    virtual ~Page() = default;
    // Delivers an event to the document's listeners (__APP_BRIDGE__.listen);
    // payload is JSON. Any thread. Dropped silently once the document is gone.
    virtual void emit(std::string event, std::string payload_json) = 0;
};

using PageHandle = std::shared_ptr<Page>;

}  // namespace wovo::shell
