// The real program in a virtual display: its window opens on the page, shows it, and closing
// it the way a window manager does ends the process cleanly.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "support/process.hpp"
#include "window/x11_probe.hpp"

namespace korvel {
namespace {

using namespace std::chrono_literals;

// Xvfb on a free display number, gone with this object.
class VirtualDisplay {
public:
    VirtualDisplay() {
        server_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten",
                                                 "tcp"},
                        testing::environment_with({}));
        if (!server_->started()) return;
        if (auto number = server_->read_line(60s)) name_ = ":" + *number;
    }
    ~VirtualDisplay() {
        server_->signal(SIGTERM);
        server_->wait(10s);
    }
    const std::string& name() const { return name_; }

private:
    std::optional<testing::Child> server_;
    std::string name_;
};

TEST(WindowSmoke, OpensShowsThePageAndClosesCleanly) {
    VirtualDisplay xvfb;
    ASSERT_FALSE(xvfb.name().empty()) << "Xvfb did not start";
    testing::TempDir home;
    testing::Child program({KORVEL_PROGRAM}, testing::environment_with({{"DISPLAY", xvfb.name()},
                                                                        {"HOME", home.path().string()},
                                                                        {"KORVEL_RENDERER", "cpu"},
                                                                        {"KORVEL_GRPC_ADDR", std::nullopt},
                                                                        {"XDG_DATA_HOME", std::nullopt},
                                                                        {"XDG_CACHE_HOME", std::nullopt},
                                                                        {"WAYLAND_DISPLAY", std::nullopt}}));
    ASSERT_TRUE(program.started());
    testing::X11Probe x(xvfb.name());
    ASSERT_TRUE(x.ok());

    // The window appears, 1440 x 900 with a minimum of 1000 x 640.
    std::optional<testing::WindowFacts> window;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!window && std::chrono::steady_clock::now() < deadline && !program.wait(0ms)) {
        window = x.find_window("Korvel");
        if (!window) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(window) << "no window named Korvel";
    EXPECT_EQ(window->width, 1440);
    EXPECT_EQ(window->height, 900);
    EXPECT_TRUE(window->has_min_size);
    EXPECT_EQ(window->min_width, 1000);
    EXPECT_EQ(window->min_height, 640);

    // The page paints: the title at the left of its header, and at the right the service
    // badge, whose text comes from the grpc_status command through the bridge. (Empty, the
    // badge is a small pill at the very right, outside the strip looked at; the strips stop
    // above the header's bottom rule.)
    const auto levels = [&](int left, int width) { return x.distinct_levels(*window, left, 0, width, 30); };
    int title = 0;
    int badge = 0;
    const auto painted_by = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < painted_by) {
        title = levels(0, 300);
        badge = levels(window->width - 300, 240);
        if (title > 8 && badge > 8) break;
        std::this_thread::sleep_for(250ms);
    }
    EXPECT_GT(title, 8) << "no header";
    EXPECT_GT(badge, 8) << "no service badge";

    // A picture for people to look at.
    std::filesystem::create_directories(KORVEL_ARTEFACTS);
    const std::string shot = std::string(KORVEL_ARTEFACTS) + "/window.png";
    testing::Child import({"import", "-display", xvfb.name(), "-window", "root", shot}, testing::environment_with({}));
    const auto imported = import.wait(60s);
    EXPECT_TRUE(imported && WIFEXITED(*imported) && WEXITSTATUS(*imported) == 0);
    EXPECT_TRUE(std::filesystem::exists(shot));

    x.close(*window);
    const auto status = program.wait(60s);
    ASSERT_TRUE(status) << "the program did not end after its window was closed";
    EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

}  // namespace
}  // namespace korvel
