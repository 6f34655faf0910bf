#pragma once
// The console's picture of the class: one follower thread per trainee keeps that trainee's
// latest training status, refusals, time and thumbnail, and the instructor's commands (push a
// scenario, watch, take over, download everything) go out to the trainees from here.
//
// Following a trainee (every kStatusPeriod): the training status, which carries the scenario,
// its checks, score and the recording's refusals; every kPreviewPeriod a small preview from the
// electron column as the thumbnail. A call that fails, or answers something that is no training
// status, marks the trainee unreachable with the reason, and the next round tries again. The
// trainees' servers are not trusted: what they answer is read as data, never pasted into the
// console's own replies, and a row's name and page come from the configuration alone.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/console/config.hpp"
#include "app/console/tar.hpp"
#include "app/console/trainee_link.hpp"
#include "core/base/mutex.hpp"
#include "core/base/thread_annotations.hpp"

namespace korvel::console {

inline constexpr auto kStatusPeriod = std::chrono::milliseconds(500);
inline constexpr auto kPreviewPeriod = std::chrono::seconds(2);
// The most the class archive holds: of one trainee's files, and in all. The archive is built in
// memory, so these bound the console's memory while it is asked for one.
inline constexpr std::size_t kArchiveTraineeBytes = 128u * 1024 * 1024;
inline constexpr std::size_t kArchiveTotalBytes = 512u * 1024 * 1024;
inline constexpr std::uint32_t kThumbnailWidth = 192;
inline constexpr std::uint32_t kThumbnailHeight = 128;

class Classroom {
public:
    explicit Classroom(std::vector<TraineeConfig> trainees);
    // Stops following and waits for the followers.
    ~Classroom();
    Classroom(const Classroom&) = delete;
    Classroom& operator=(const Classroom&) = delete;

    // Starts one follower per trainee.
    void start();
    void stop();

    // {"trainees": [{"name", "page", "reachable", "error", "status" (the trainee's training
    // status as it answers it, null while no scenario runs), "refusals", "time",
    // "thumbnail" (a number that changes with each new one, 0 before the first), "spectate"}]}
    std::string trainees_json() const;
    // The latest thumbnail as PNG; nothing before the first or for an unknown name.
    std::optional<std::string> thumbnail_png(const std::string& name) const;

    // The trainee's page with the viewer token in the fragment; why not.
    Result<std::string, Problem> spectate_url(const std::string& name) const;
    // Sends the take-over, then answers the page with the full token in the fragment.
    Result<std::string, Problem> take_over(const std::string& name);
    // The scenarios the first trainee that answers offers (TrainingScenarios' JSON); why not.
    Result<std::string, Problem> scenarios();
    // Starts the scenario on the named trainees (every one when `names` is empty), all at once:
    // [{"name", "ok", "error"}].
    // Errors in `locale` where they are the console's own (a trainee's own refusal reads as
    // the trainee's program words it).
    std::string push(const ScenarioPush& push, const std::vector<std::string>& names,
                     Locale locale = Locale::zh_CN);
    // Every trainee's saved recordings, present recording and exam results as one tar archive
    // (app/console/tar.hpp): NAME/recordings/*.json, NAME/exams/*.json, NAME/error.txt for a
    // trainee that could not be reached; at most kArchiveTraineeBytes of one trainee's files and
    // kArchiveTotalBytes in all, what was left out listed in skipped.txt. Handed to `sink` file by
    // file as each arrives from its trainee, so that one file at a time is held; false when the
    // sink refused midway (the rest is not asked for).
    bool archive(const TarSink& sink);

    std::size_t size() const { return trainees_.size(); }
    bool knows(const std::string& name) const { return find(name) != nullptr; }

private:
    struct Trainee;
    void follow(Trainee& trainee);
    Trainee* find(const std::string& name) const;

    // Constant after construction.
    std::vector<std::unique_ptr<Trainee>> trainees_;
    std::vector<std::thread> followers_;

    mutable Mutex mutex_;
    bool stopping_ GUARDED_BY(mutex_) = false;
    CondVar wake_;
};

}  // namespace korvel::console
