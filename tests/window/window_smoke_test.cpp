// The real program in a virtual display: its window opens on the page, shows it (the live views
// in bands through its scheme), its gRPC service answers beside the window on the same simulator
// that the page's commands reach, and closing the window the way a window manager does ends the
// process cleanly.

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/recording.hpp"
#include "korvel.grpc.pb.h"
#include "korvel.pb.h"
#include "support/process.hpp"
#include "window/x11_probe.hpp"

namespace korvel {
namespace window_window_smoke_test {
namespace {

using namespace std::chrono_literals;

// Xvfb on a free display number, gone with this object.
class VirtualDisplay {
public:
    VirtualDisplay() {
        server_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24",
                                                 "-nolisten", "tcp"},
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

// A loopback port that nothing listens on at the moment.
int free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0) {
        port = ntohs(a.sin_port);
    }
    ::close(fd);
    return port;
}

// The program's remote-control service, as a stock client sees it.
class Remote {
public:
    explicit Remote(const std::string& address)
        : stub_(v1::Microscope::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()))) {}

    grpc::Status get_state(v1::StateReply& reply) {
        grpc::ClientContext context;
        prepare(context);
        return stub_->GetState(&context, v1::EmptyRequest{}, &reply);
    }
    grpc::Status set_focus(v1::BeamCode beam, double working_distance, v1::StateReply& reply) {
        grpc::ClientContext context;
        prepare(context);
        v1::SetFocusRequest request;
        request.set_beam(beam);
        request.set_working_distance(working_distance);
        return stub_->SetFocus(&context, request, &reply);
    }

private:
    static void prepare(grpc::ClientContext& context) {
        // The service may still be binding when the first call goes out.
        context.set_wait_for_ready(true);
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    }
    std::unique_ptr<v1::Microscope::Stub> stub_;
};

// Whether the recording file at `path` exists and holds `operation`, applied.
bool recording_holds(const std::filesystem::path& path, const Operation& operation) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto recording = json::deserialize_recording_text(text);
    if (!recording.ok()) return false;
    for (const Recorded& entry : recording->ops) {
        if (entry.op == operation && !entry.error) return true;
    }
    return false;
}

// Where the page's default layout puts things in the window: a 41 px header (with its rule); a
// 30 px dock bar and the 300 px control dock at the bottom; between them the workspace, 8 px in
// from every side. Pane rectangles are fractions of the workspace.
struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};
struct PaneFractions {
    double x, y, w, h;
};
constexpr int kHeader = 41;
constexpr int kDock = 30 + 300;
constexpr int kInset = 8;
constexpr PaneFractions kSemPane{0, 0, 0.59, 1};
constexpr PaneFractions kFibPane{0.6, 0, 0.4, 0.495};
constexpr PaneFractions kChamberPane{0.6, 0.505, 0.4, 0.495};
// The background colours of the header's pills: plain, busy, warning and alarm.
const std::vector<unsigned long> kPillColours = {0x111A25, 0x4A6B2F, 0x6B5426, 0x6B2F2F};

// A patch of a pane's image that no overlay covers: below the pane's toolbar and the top line
// of readouts, left of the centre cross, above the scale bar.
Rect image_sample(const testing::WindowFacts& window, const PaneFractions& pane) {
    const double width = window.width - 2 * kInset;
    const double height = window.height - kHeader - kDock - 2 * kInset;
    const double left = kInset + pane.x * width;
    const double top = kHeader + kInset + pane.y * height;
    return {static_cast<int>(left + 0.1 * pane.w * width), static_cast<int>(top + 0.3 * pane.h * height),
            static_cast<int>(0.3 * pane.w * width), static_cast<int>(0.4 * pane.h * height)};
}

TEST(WindowSmoke, OpensShowsThePageServesGrpcAndClosesCleanly) {
    VirtualDisplay xvfb;
    ASSERT_FALSE(xvfb.name().empty()) << "Xvfb did not start";
    testing::TempDir home;
    const int port = free_loopback_port();
    ASSERT_GT(port, 0);
    const std::string address = "127.0.0.1:" + std::to_string(port);
    const std::filesystem::path scheme_log = home.path() / "scheme.log";
    const std::vector<std::string> env =
        testing::environment_with({{"DISPLAY", xvfb.name()},
                                   {"HOME", home.path().string()},
                                   {"KORVEL_RENDERER", "cpu"},
                                   {"KORVEL_GRPC_ADDR", address},
                                   {"KORVEL_SCHEME_LOG", scheme_log.string()},
                                   {"XDG_DATA_HOME", std::nullopt},
                                   {"XDG_CACHE_HOME", std::nullopt},
                                   {"WAYLAND_DISPLAY", std::nullopt}});
    testing::Child program({KORVEL_PROGRAM}, env);
    ASSERT_TRUE(program.started());
    testing::X11Probe x(xvfb.name());
    ASSERT_TRUE(x.ok());

    // The window appears, 1440 x 900 with a minimum of 1000 x 640.
    std::optional<testing::WindowFacts> window;
    const auto deadline = std::chrono::steady_clock::now() + 180s;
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

    // The page paints: the title at the left of its header with the status pills after it, and
    // at the right the service badge, whose text comes from the grpc_status command through the
    // bridge. (Empty, the badge is a small pill at the very right, outside the strip looked at;
    // the strips stop above the header's bottom rule.) Both image views show live frames; the
    // first frames take seconds under a sanitizer build, so the picture waits for them.
    const auto levels = [&](int left, int width) { return x.distinct_levels(*window, left, 0, width, 30); };
    const auto pill_pixels = [&] {
        return x.count_colours(*window, 0, 0, window->width / 2, 40, kPillColours);
    };
    const auto live = [](const testing::GreyStats& s) { return s.levels > 16 && s.deviation > 2.0; };
    const Rect sem_sample = image_sample(*window, kSemPane);
    const Rect fib_sample = image_sample(*window, kFibPane);
    const auto stats = [&](const Rect& r) { return x.grey_stats(*window, r.x, r.y, r.width, r.height); };
    int title = 0;
    int badge = 0;
    int pills = 0;
    testing::GreyStats sem;
    testing::GreyStats fib;
    const auto shown_by = std::chrono::steady_clock::now() + 240s;
    while (std::chrono::steady_clock::now() < shown_by && !program.wait(0ms)) {
        title = levels(0, 300);
        badge = levels(window->width - 300, 240);
        pills = pill_pixels();
        sem = stats(sem_sample);
        fib = stats(fib_sample);
        if (title > 8 && badge > 8 && pills > 300 && live(sem) && live(fib)) break;
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_GT(title, 8) << "no header";
    EXPECT_GT(badge, 8) << "no service badge";
    EXPECT_GT(pills, 300) << "no status pills in the header";
    EXPECT_TRUE(live(sem)) << "the SEM image is uniform: " << sem.levels << " levels, deviation "
                           << sem.deviation;
    EXPECT_TRUE(live(fib)) << "the FIB image is uniform: " << fib.levels << " levels, deviation "
                           << fib.deviation;
    // The live views came in bands through the window's scheme: a banded frame's first reply
    // (grab_image) and the further replies of its rows (grab_bands), one ordinary reply each.
    {
        // Each line also names the Accept-Language the page sent: the window's scheme passes the
        // page's locale on, which the simulator's replies are written in.
        std::ifstream in(scheme_log);
        std::string name;
        std::string language;
        int grabs = 0;
        int bands = 0;
        int lines = 0;
        int chinese = 0;
        while (in >> name >> language) {
            ++lines;
            grabs += name == "grab_image";
            bands += name == "grab_bands" && grabs > 0;
            chinese += language.starts_with("zh");
        }
        EXPECT_GT(grabs, 0) << "no grab_image through the scheme";
        EXPECT_GT(bands, 0) << "no grab_bands after a grab_image through the scheme";
        EXPECT_EQ(chinese, lines) << "commands without the page's Accept-Language";
    }
    // The chamber pane shows the 3-D scene (WebGL works in the window), not the notice that
    // stands in for it: the lit stage and holder give many grey levels.
    const Rect chamber = image_sample(*window, kChamberPane);
    const int scene_levels = x.distinct_levels(*window, chamber.x + chamber.width / 2, chamber.y,
                                               chamber.width, chamber.height / 2 + 10);
    EXPECT_GT(scene_levels, 60) << "the chamber view shows no 3-D scene";
    // The control dock fills the bottom 300 px with its tab bar and the stage tab's fields.
    EXPECT_GT(x.distinct_levels(*window, 0, window->height - 270, window->width / 2, 60), 8)
        << "no control dock";

    // A picture for people to look at.
    std::filesystem::create_directories(KORVEL_ARTEFACTS);
    const std::string shot = std::string(KORVEL_ARTEFACTS) + "/window.png";
    testing::Child import({"import", "-display", xvfb.name(), "-window", "root", shot},
                          testing::environment_with({}));
    const auto imported = import.wait(60s);
    EXPECT_TRUE(imported && WIFEXITED(*imported) && WEXITSTATUS(*imported) == 0);
    EXPECT_TRUE(std::filesystem::exists(shot));

    // The service runs beside the window on the program's simulator: a remote operation changes
    // the state that a later call reads.
    Remote remote(address);
    v1::StateReply state;
    grpc::Status status = remote.get_state(state);
    ASSERT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    EXPECT_EQ(state.systems().vacuum(), "pumped");
    EXPECT_NE(state.ion().working_distance(), 0.007);
    status = remote.set_focus(v1::BEAM_ION, 0.007, state);
    ASSERT_TRUE(status.ok()) << status.error_message();
    state.Clear();
    ASSERT_TRUE(remote.get_state(state).ok());
    EXPECT_EQ(state.ion().working_distance(), 0.007);

    // A second instance on the same address: its service cannot bind and says so on standard
    // error, its window part keeps running, and the calls still all reach the first program.
    {
        testing::Child second({KORVEL_PROGRAM}, env, /*merge_stderr=*/true);
        ASSERT_TRUE(second.started());
        const std::string stopped = "gRPC server on " + address + " stopped: ";
        std::optional<std::string> line;
        while ((line = second.read_line(60s)) && !line->starts_with(stopped)) {}
        ASSERT_TRUE(line) << "no line about the service that could not start";
        EXPECT_GT(line->size(), stopped.size()) << *line;
        std::this_thread::sleep_for(500ms);
        EXPECT_FALSE(second.wait(0ms)) << "the second program ended";
        state.Clear();
        ASSERT_TRUE(remote.get_state(state).ok());
        EXPECT_EQ(state.ion().working_distance(), 0.007);
        second.signal(SIGTERM);
        EXPECT_TRUE(second.wait(60s));
    }

    // The page's own door: every 30 s the page saves the simulator's recording through its
    // recording_save command, and the operation sent over gRPC is in it.
    const std::filesystem::path autosave =
        home.path() / "Library/Application Support/Korvel/recordings/自动保存.json";
    bool seen = false;
    const auto saved_by = std::chrono::steady_clock::now() + 90s;
    while (!seen && std::chrono::steady_clock::now() < saved_by && !program.wait(0ms)) {
        seen = recording_holds(autosave, op::SetFocus{Beam::ion, 0.007});
        if (!seen) std::this_thread::sleep_for(500ms);
    }
    EXPECT_TRUE(seen) << "the page's autosave does not hold the remote operation";

    x.close(*window);
    const auto ended = program.wait(60s);
    ASSERT_TRUE(ended) << "the program did not end after its window was closed";
    EXPECT_TRUE(WIFEXITED(*ended)) << "ended by signal " << WTERMSIG(*ended);
    EXPECT_EQ(WEXITSTATUS(*ended), 0);
}

}  // namespace
}  // namespace window_window_smoke_test
}  // namespace korvel
