#pragma once
// One trainee's server as the console reaches it: the Session calls over gRPC with the trainee's
// token (korvel.v1, encoded by hand here: the few fields these calls carry), and the page's
// operation command over HTTP for the take-over.
//
// Every call has its own deadline and answers the reply or why not; none throws. A link may be
// used from several threads at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/console/config.hpp"
#include "core/base/result.hpp"

namespace grpc {
class Channel;
}

namespace korvel::console {

// The largest reply the console takes from a trainee's server: a recording of about a million
// entries. A larger one is refused by the channel, not held in memory.
inline constexpr std::size_t kMaxReplyBytes = 512u * 1024 * 1024;

// The largest reply to a status, list or scenario call.
inline constexpr std::size_t kQuickReplyBytes = 4u * 1024 * 1024;

// A grey preview as GrabPreview answers it.
struct Preview {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // row by row from the top
};

// What a scenario push asks for.
struct ScenarioPush {
    std::string scenario;  // a scenario id
    std::optional<std::uint64_t> seed;
    std::optional<std::uint32_t> difficulty;
};

class TraineeLink {
public:
    explicit TraineeLink(const TraineeConfig& config);
    ~TraineeLink();
    TraineeLink(const TraineeLink&) = delete;
    TraineeLink& operator=(const TraineeLink&) = delete;

    // ---- Session calls; each answers the reply's JSON text ----
    Result<std::string, Problem> training_status();
    Result<std::string, Problem> training_scenarios();
    Result<std::string, Problem> recording_list();
    Result<std::string, Problem> recording_load(const std::string& name);
    Result<std::string, Problem> recording_current();
    Result<std::string, Problem> exam_results();
    Result<std::string, Problem> training_verify(const std::string& name);
    // Starts the scenario; answers nothing more than success.
    Result<void, Problem> training_start(const ScenarioPush& push);
    Result<Preview, Problem> grab_preview(std::uint32_t width, std::uint32_t height);

    // ---- The page's side ----
    // Sends the take-over operation through the page's operation command with the full token,
    // so that it is recorded in the trainee's recording.
    Result<void, Problem> take_over();

private:
    // One unary call of `method` ("/korvel.v1.Session/TrainingStatus") with the request's bytes.
    Result<std::string, Problem> call(const char* method, const std::string& request,
                                      std::chrono::milliseconds deadline);
    Result<std::string, Problem> json_call(const char* method, const std::string& request,
                                           std::chrono::milliseconds deadline,
                                           std::size_t max_bytes = kQuickReplyBytes);

    // Constant after construction.
    const TraineeConfig config_;
    std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace korvel::console
