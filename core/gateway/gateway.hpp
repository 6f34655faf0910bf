#pragma once
// The only way into the simulator: one gateway per process, shared by the desktop commands and
// the remote-control service, called from many threads at once.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/mutex.hpp"
#include "core/base/time.hpp"
#include "core/imaging/bands.hpp"
#include "core/imaging/cpu_renderer.hpp"
#include "core/imaging/imaging.hpp"
#include "core/imaging/renderer.hpp"
#include "core/model/operation.hpp"
#include "core/model/recording.hpp"
#include "core/state/state.hpp"
#include "core/training/training.hpp"

namespace korvel {

class GpuRenderer;

// The success value of `Gateway::operate`.
class Outcome {
public:
    Outcome(StateView view) : v_(std::move(view)) {}
    Outcome(GrabbedImage image) : v_(std::move(image)) {}

    bool is_image() const { return v_.index() == 1; }
    // The state view of either kind; an image's pixels are dropped.
    StateView into_state() &&;
    // The image, or nothing for a state-only outcome.
    std::optional<GrabbedImage> into_image() &&;

    const StateView& state() const;

    // A note for the trainee beside the state (an auto focus unsure of its peak), in zh-CN;
    // empty when there is nothing to say.
    const std::string& notice() const { return notice_; }
    // The note in `locale`.
    std::string notice(Locale locale) const {
        return notice_message_ && locale != Locale::zh_CN ? notice_message_->render(locale) : notice_;
    }
    void set_notice(std::optional<Message> notice) {
        notice_ = notice ? notice->render() : std::string();
        notice_message_ = std::move(notice);
    }

private:
    std::variant<StateView, GrabbedImage> v_;
    std::string notice_;
    std::optional<Message> notice_message_;
};

// The chamber view's geometry: the holder and the fixed directions of the gas nozzle and the
// needle, in chamber coordinates.
struct ChamberLayout {
    SpecimenLayout holder;
    Vec3 gis_axis;
    Vec3 gis_tip;  // m
    Vec3 needle_axis;
};

// An exam under way or ended. Its result is worked out once, when it has ended, and handed
// out once to be saved.
struct ExamRun {
    double time_limit = 0.0;         // s from the log's start
    std::optional<double> ended_at;  // s from the log's start
    std::uint64_t serial = 0;        // tells one exam from the next
    std::optional<ExamResult> result;
    bool handed_out = false;
    std::optional<std::string> saved;
    std::optional<std::string> save_error;
};

struct RecordingLog {
    std::vector<Recorded> ops;
    Instant started;
    std::optional<ScenarioId> scenario;
    std::optional<std::uint64_t> seed;
    std::optional<std::uint32_t> difficulty;
    std::optional<ExamTerms> exam_terms;
    // The running scenario's definition: null while none runs, or when its id names no
    // scenario on offer.
    std::shared_ptr<const Scenario> definition;
    std::optional<ExamRun> exam;
    // The running scenario's checks passed at its start (the opening entries replayed), worked
    // out at the first status read; empty until then.
    std::optional<std::vector<bool>> opening_checks;
    // A practice run's evaluation the first time a status read found every check passed.
    std::optional<Evaluation> latched;
    // Moves at every restore (training starts included) and training stop: what an auto
    // function found before a move belongs to another session.
    std::uint64_t generation = 0;
};

// How a scenario is started.
struct TrainingStart {
    ScenarioId id;
    std::optional<std::uint64_t> seed;  // none: drawn afresh when the difficulty asks for faults
    std::uint32_t difficulty = 0;       // 0: no faults; at most kMaxDifficulty
    bool exam = false;                  // no hints, a time limit, no restore until it ends
};

// The refusals of an exam (catalogue keys).
inline constexpr const char* kExamRestoreRefused = "sim.exam_restore_refused";
inline constexpr const char* kExamOverRefused = "sim.exam_over_refused";
// What an exam under way withholds, whichever door asks: check details and measurements, the
// thinnest measurement, the truth tab, a debrief.
inline constexpr const char* kExamTruthRefused = "sim.exam_truth_refused";

// Asked now and then during a long call: whether the caller has gone (its connection closed,
// its deadline passed, its call cancelled), so that the work it asked for can stop. An empty
// one never says so.
using CallerGone = std::function<bool()>;

class Gateway {
public:
    // Takes the given state and the scenarios on offer, whose files the caller may read again
    // into them later (none given: an empty catalogue); reads KORVEL_RENDERER to decide whether
    // the GPU may be tried.
    explicit Gateway(State state, std::shared_ptr<ScenarioCatalogue> scenarios = nullptr);
    ~Gateway();
    // A fresh instrument created now.
    static Gateway create_default(std::shared_ptr<ScenarioCatalogue> scenarios = nullptr);

    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // "CPU", or "GPU " and the adapter's name.
    std::string renderer_name() const;
    // The scenarios on offer, which training starts and restores look up by id.
    ScenarioCatalogue& scenarios() const { return *scenarios_; }
    // The simulated time: the monotonic clock plus what fast forward has added.
    Instant now() const EXCLUDES(offset_mutex_);
    // The state advanced to t and viewed there; an instant before the state's last advance
    // counts as that advance, so the state never goes back in time.
    StateView snapshot(Instant t) EXCLUDES(state_mutex_);

    // Runs one operation now. An auto function asks `gone` between its trial frames and stops,
    // applying nothing, once the caller has gone.
    Result<Outcome> operate(const Operation& op, const CallerGone& gone = {});

    // ---- Queries (never recorded; only the estimate and the application list advance the state) ----
    // The choices a column offers with the machine's present ion source.
    ColumnPresets presets(Beam beam) const EXCLUDES(state_mutex_);
    // The holder for the loaded grids, with the gas nozzle's and the needle's directions.
    ChamberLayout chamber_layout() const EXCLUDES(state_mutex_);
    // The fourteen application presets for the ion species the column has now.
    std::vector<ApplicationFile> application_files();
    // Time and dose figures of a list of patterns at the present instant (state advanced to it),
    // planned without holding the state. With `current` (A, one the ion column offers, checked
    // as a set_beam would check it): at that current and the probe it gives, as a job started
    // after switching to it would run; without it, at the column's present current.
    Result<std::vector<PatternEstimate>> estimate_patterns(const std::vector<Pattern>& patterns,
                                                           std::optional<double> current = std::nullopt)
        EXCLUDES(state_mutex_);

    Recording recording_current() const EXCLUDES(log_mutex_);
    // The same with the present instant as its `stopped`: what is kept as the simulator stops.
    Recording recording_at_stop() const EXCLUDES(log_mutex_);
    // Hands `write` that recording without copying the log: nothing is recorded until `write`
    // returns (for the server's stop, where a long session's copy would take seconds).
    void write_recording_at_stop(const std::function<void(const Recording&)>& write) EXCLUDES(log_mutex_);
    // Changes whenever the recording does (an entry added, a restore or a start replacing it).
    std::pair<std::uint64_t, std::uint64_t> recording_revision() const EXCLUDES(log_mutex_);
    // How many entries the recording holds now (without copying them).
    std::uint64_t recorded_count() const EXCLUDES(log_mutex_);
    // Rebuilds the state from the first `upto` entries so that the last lands at the present.
    // The new state and log are built aside, without the locks, and swapped in; meanwhile every
    // other call is answered from the state as it was. Refused, changing nothing, when an entry
    // time cannot be placed (`check_recorded_times`) or another restore is under way. The
    // scenario the recording names runs again, as a practice run (never as an exam).
    Result<void> restore(const Recording& recording, std::uint64_t upto) EXCLUDES(state_mutex_, log_mutex_);
    // The same, refused while an exam is under way: what a trainee's restore goes through.
    Result<void> restore_outside_exam(const Recording& recording, std::uint64_t upto)
        EXCLUDES(state_mutex_, log_mutex_);
    // Whether a restore is building its state now.
    bool restoring() const { return restoring_.load(); }
    // A fresh instrument prepared for the scenario (the machine kept, its condition reset), its
    // log holding the start operations and the drawn faults at t 0 and the scenario running.
    // Refused for an id that names no scenario on offer, a difficulty beyond kMaxDifficulty, or
    // while a restore is under way.
    Result<StateView> training_start(const TrainingStart& start) EXCLUDES(state_mutex_, log_mutex_);
    // A built-in scenario started as before seeds existed: no faults, no exam.
    Result<StateView> training_start(const ScenarioId& id) EXCLUDES(state_mutex_, log_mutex_);
    // Ends an exam under way (its result then waits to be saved) and otherwise stops the
    // running scenario; the recording goes on.
    void training_stop() EXCLUDES(log_mutex_);
    // The running scenario evaluated now (an ended exam: at its end); none while no scenario runs.
    std::optional<TrainingStatus> training_status() EXCLUDES(state_mutex_, log_mutex_);
    // An ended exam's result, once, for the caller to save; then `exam_saved` or
    // `exam_save_failed` says how that went.
    std::optional<ExamResult> take_exam_result() EXCLUDES(log_mutex_);
    void exam_saved(std::string where) EXCLUDES(log_mutex_);
    void exam_save_failed(std::string why) EXCLUDES(log_mutex_);
    bool exam_running() EXCLUDES(log_mutex_);
    // Refused while an exam is under way: what gives away answers (the ground truth, the
    // thinnest measurement) waits until it has ended. Every door asks here.
    Result<void> truth_open() EXCLUDES(log_mutex_);
    // The debrief markers of a recording (none given: the current one). While an exam is under
    // way only its refusals are marked: where checks passed and scores moved waits for its end.
    std::vector<DebriefMarker> debrief(const std::optional<Recording>& recording) EXCLUDES(log_mutex_);
    // The thinnest-lamella measurement under the electron column's centre cross, now; refused
    // while an exam is under way.
    Result<std::optional<Thinnest>> thinnest() EXCLUDES(state_mutex_, log_mutex_);

    std::uint64_t frames_rendered() const { return frame_counter_.load(); }
    // How many operations have started or ended a process (a stage move, a mill, a needle move,
    // GIS heating, pumping, cooling) or fast-forwarded one, so far. A reader that saw the state
    // before such an operation can tell that one ran since, even when the state after it looks
    // the same as before (a move there and back); read it before reading the state.
    std::uint64_t process_changes() const { return process_changes_.load(); }
    std::int64_t clock_offset_ns() const EXCLUDES(offset_mutex_);

    // ---- Images (never recorded) ----
    // The preview grab: the requested column renders while it is switched on, blanked or not.
    Result<GrabbedImage> grab_image(const ImageRequest& request);
    // The live grab (the grab_image operation, not recorded) with the frame's rows handed to
    // `bands` as they are traced (core/imaging/bands.hpp). A frame superseded part-way ends with
    // an internal error and leaves the kept stages as they were.
    Result<GrabbedImage> grab_image_in_bands(const ImageRequest& request, FrameBands& bands);
    // A resolved request rendered from a view; `frame` seeds the noise. The GPU renders it when
    // present (every image traced in full). Otherwise, or when the GPU cannot, the processor's
    // renderer does, re-running only the stages a change reaches (see `CpuRenderer`).
    GrabbedImage render(const StateView& view, const ImageRequest& request, std::uint64_t frame);
    // The renderers in the order `render` tries them, for renders with a caller's own memo.
    Renderer& renderer() { return renderers_; }
    // The processor's renderer: the stages it keeps and how often it has run them.
    const CpuRenderer& cpu_renderer() const { return cpu_; }

private:
    // One reading of the simulated clock, kept in its two parts.
    struct ClockReading {
        Instant monotonic;
        std::int64_t offset = 0;  // ns
        Instant at() const { return monotonic + offset; }
    };
    ClockReading read_clock() const EXCLUDES(offset_mutex_);

    // Every operation but an auto function, which `operate` runs itself.
    Result<Outcome> operate_locked_paths(const Operation& op);
    Result<Outcome> fast_forward(const op::FastForward& ff, const Operation& op, const ClockReading& clock)
        EXCLUDES(state_mutex_, offset_mutex_);
    Result<Outcome> apply_and_record(const Operation& op, Instant t) EXCLUDES(state_mutex_);
    // With the state lock held: t raised to the state's last advance, the state advanced there,
    // and the instant used returned. Operations racing each other are thereby applied and
    // recorded in the order they take the lock, never back in time.
    Instant settle_locked(Instant t) REQUIRES(state_mutex_);
    Result<Outcome> auto_function(const op::AutoFunction& af, Instant t, const CallerGone& gone)
        EXCLUDES(state_mutex_);
    // The column update an auto function found, applied and recorded unless the column or the
    // session changed while it searched.
    Result<Outcome> apply_auto_result(const op::AutoFunction& af, const ColumnSettings& searched,
                                      std::uint64_t generation, const ColumnUpdate& update)
        EXCLUDES(state_mutex_, log_mutex_);
    // A start_patterning whose list is planned on copies of the state, without holding it, and
    // applied under the lock when the plan still fits the state there.
    Result<Outcome> start_patterning(const op::StartPatterning& start, const Operation& op, Instant t)
        EXCLUDES(state_mutex_);
    // `ahead`: a start_patterning planned beforehand (see `State::start_patterning`).
    Result<Outcome> apply_and_record_locked(const Operation& op, Instant t,
                                            const PlannedStart* ahead = nullptr) REQUIRES(state_mutex_)
        EXCLUDES(log_mutex_);
    std::uint64_t log_generation() const EXCLUDES(log_mutex_);
    // Ends an exam whose time is up at `at`; true while it may go on.
    bool exam_open_locked(Instant at) REQUIRES(log_mutex_);
    // Ends an exam whose time is up, and works out an ended exam's result (a replay, without
    // the locks) unless it has one.
    void settle_exam_result() EXCLUDES(state_mutex_, log_mutex_);
    // The running scenario's checks at its start, worked out once (a replay of the opening
    // entries, without the locks).
    std::vector<bool> opening_checks() EXCLUDES(log_mutex_);

    const std::shared_ptr<ScenarioCatalogue> scenarios_;
    // The GPU renderer when a device opened; images it cannot take fall back to the processor.
    std::unique_ptr<GpuRenderer> gpu_;
    CpuRenderer cpu_;
    RendererChain renderers_;  // the GPU's, then the processor's
    mutable Mutex state_mutex_;
    State state_ GUARDED_BY(state_mutex_);
    // Taken after state_mutex_ when both are held.
    mutable Mutex log_mutex_ ACQUIRED_AFTER(state_mutex_);
    RecordingLog log_ GUARDED_BY(log_mutex_);
    std::uint64_t exam_serial_ GUARDED_BY(log_mutex_) = 0;
    std::atomic<std::uint64_t> frame_counter_{0};
    // Set while a restore builds its state: a second one is refused meanwhile.
    std::atomic<bool> restoring_{false};
    // Set while an auto function searches on the column, by beam: one search per column.
    std::array<std::atomic<bool>, 2> auto_running_{};
    std::atomic<std::uint64_t> process_changes_{0};
    // Never held together with another of the gateway's locks.
    mutable Mutex offset_mutex_;
    std::int64_t clock_offset_ GUARDED_BY(offset_mutex_) = 0;  // ns
};

}  // namespace korvel
