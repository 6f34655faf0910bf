/*
 * Lets a window test inspect a live X display: find a top-level window by title, read its size and
 * minimum-size hint, measure pixels in a rectangle of it, and ask it to close. The Display pointer
 * lives in Impl, opened by the constructor and closed by the destructor. The pixel methods each
 * fetch a fresh image with XGetImage and free it before returning.
 */
#include "window/x11_probe.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cmath>

namespace korvel::testing {

namespace {

// Installed process-wide by the constructor so that a failing request, such as one on a window
// that has just vanished, makes its call return a failure value instead of running Xlib's default
// handler, which exits the process.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

std::string window_name(Display* display, Window w) {
    char* name = nullptr;
    // A window with no name yields an empty string, so it can match only an empty title.
    if (XFetchName(display, w, &name) == 0 || name == nullptr) return "";
    std::string out = name;
    XFree(name);
    return out;
}

}  // namespace

struct X11Probe::Impl {
    Display* display = nullptr;
};

X11Probe::X11Probe(const std::string& display) : impl_(std::make_unique<Impl>()) {
    XSetErrorHandler(ignore_x_errors);
    impl_->display = XOpenDisplay(display.c_str());
}

X11Probe::~X11Probe() {
    if (impl_->display != nullptr) XCloseDisplay(impl_->display);
}

bool X11Probe::ok() const { return impl_->display != nullptr; }

std::optional<WindowFacts> X11Probe::find_window(const std::string& title) {
    Display* display = impl_->display;
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    // Only direct children of the root are scanned, and the loop stops at the first viewable one
    // whose name equals the title.
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0)
        return std::nullopt;
    std::optional<WindowFacts> found;
    for (unsigned i = 0; i < count && !found; ++i) {
        XWindowAttributes a{};
        if (XGetWindowAttributes(display, children[i], &a) == 0 || a.map_state != IsViewable) continue;
        if (window_name(display, children[i]) != title) continue;
        WindowFacts facts;
        facts.id = children[i];
        facts.width = a.width;
        facts.height = a.height;
        XSizeHints hints{};
        long supplied = 0;
        // The minimum size is reported only when the client set the PMinSize flag; otherwise
        // has_min_size stays false.
        if (XGetWMNormalHints(display, children[i], &hints, &supplied) != 0 &&
            (hints.flags & PMinSize) != 0) {
            facts.has_min_size = true;
            facts.min_width = hints.min_width;
            facts.min_height = hints.min_height;
        }
        found = facts;
    }
    // XQueryTree allocated this list, so it is freed on both the found and not-found paths.
    if (children != nullptr) XFree(children);
    return found;
}

int X11Probe::distinct_levels(const WindowFacts& window, int x0, int y0, int width, int height) {
    return grey_stats(window, x0, y0, width, height).levels;
}

GreyStats X11Probe::grey_stats(const WindowFacts& window, int x0, int y0, int width, int height) {
    XImage* image = XGetImage(impl_->display, window.id, x0, y0, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (image == nullptr) return {};
    // Indexed by grey level, which tops out at (255+255+255)/3 = 255.
    bool seen[256] = {};
    GreyStats stats;
    double sum = 0.0;
    double sum_of_squares = 0.0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const unsigned long p = XGetPixel(image, x, y);
            // Takes red, green and blue from bits 16-23, 8-15 and 0-7, so pixel 0x102030 gives
            // (16+32+48)/3 = 32.
            const unsigned grey =
                static_cast<unsigned>(((p >> 16) & 0xFF) + ((p >> 8) & 0xFF) + (p & 0xFF)) / 3;
            if (!seen[grey]) {
                seen[grey] = true;
                ++stats.levels;
            }
            sum += grey;
            sum_of_squares += static_cast<double>(grey) * grey;
        }
    }
    XDestroyImage(image);
    const double count = static_cast<double>(width) * height;
    if (count > 0) {
        const double mean = sum / count;
        // Population deviation as the square root of mean-of-squares minus squared mean, clamped
        // at zero because rounding can push that difference slightly negative.
        stats.deviation = std::sqrt(std::max(0.0, sum_of_squares / count - mean * mean));
    }
    return stats;
}

int X11Probe::count_colours(const WindowFacts& window, int x0, int y0, int width, int height,
                            const std::vector<unsigned long>& colours) {
    XImage* image = XGetImage(impl_->display, window.id, x0, y0, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (image == nullptr) return 0;
    int count = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Keeps only the low 24 bits so that anything above them cannot prevent a match with a
            // 0xRRGGBB value.
            const unsigned long p = XGetPixel(image, x, y) & 0xFFFFFF;
            if (std::find(colours.begin(), colours.end(), p) != colours.end()) ++count;
        }
    }
    XDestroyImage(image);
    return count;
}

void X11Probe::close(const WindowFacts& window) {
    Display* display = impl_->display;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window.id;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // NoEventMask delivers the message to the client that created the window.
    XSendEvent(display, window.id, False, NoEventMask, &event);
    // Nothing waits for a reply here, so without the flush the request could stay in Xlib's output
    // buffer.
    XFlush(display);
}

}  // namespace korvel::testing
