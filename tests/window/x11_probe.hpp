#pragma once
// What the window test asks of the X server, behind a small interface: Xlib's macros (None,
// Bool, Status...) must not meet the test framework's headers.

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvel::testing {

struct WindowFacts {
    unsigned long id = 0;
    int width = 0;
    int height = 0;
    bool has_min_size = false;
    int min_width = 0;
    int min_height = 0;
};

// The grey levels (mean of red, green and blue) in a rectangle of a window.
struct GreyStats {
    int levels = 0;          // how many different levels occur
    double deviation = 0.0;  // their standard deviation
};

class X11Probe {
public:
    // Connects to `display`; `ok` tells whether that worked.
    explicit X11Probe(const std::string& display);
    ~X11Probe();
    X11Probe(const X11Probe&) = delete;
    X11Probe& operator=(const X11Probe&) = delete;

    bool ok() const;
    // The viewable top-level window with this title.
    std::optional<WindowFacts> find_window(const std::string& title);
    // How many different grey levels the window shows in the given rectangle.
    int distinct_levels(const WindowFacts& window, int x, int y, int width, int height);
    // The grey levels in the given rectangle; all zero when it cannot be read.
    GreyStats grey_stats(const WindowFacts& window, int x, int y, int width, int height);
    // How many pixels of the given rectangle have exactly one of the colours (0xRRGGBB).
    int count_colours(const WindowFacts& window, int x, int y, int width, int height,
                      const std::vector<unsigned long>& colours);
    // Asks the window to close, as a window manager does (WM_DELETE_WINDOW).
    void close(const WindowFacts& window);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::testing
