#pragma once
// The only way into the simulator: one gateway per process, shared by the desktop commands and
// the remote-control service, called from many threads at once.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/mutex.hpp"
#include "core/base/time.hpp"
#include "core/imaging/imaging.hpp"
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

private:
    std::variant<StateView, GrabbedImage> v_;
};

// The chamber view's geometry: the holder and the fixed directions of the gas nozzle and the
// needle, in chamber coordinates.
struct ChamberLayout {
    SpecimenLayout holder;
    Vec3 gis_axis;
    Vec3 gis_tip;  // m
    Vec3 needle_axis;
};

struct RecordingLog {
    std::vector<Recorded> ops;
    Instant started;
    std::optional<ScenarioId> scenario;
};

class Gateway {
public:
    // What the processor keeps of one beam's last render: the trace with what it was traced
    // from, and the signal map blurred from it with the set-up it was blurred with.
    struct KeptStages {
        Beam beam = Beam::electron;
        SpecimenPose specimen;
        ScanSetup setup;
        RenderContent content;  // scene, machine and (where read) cure map, at the trace
        std::shared_ptr<const TraceMap> trace;
        ScanSetup blurred_with;
        float miss_defocus = 0.0f;
        std::shared_ptr<const std::vector<float>> signal;
    };

    // Takes the given state; reads KORVEL_RENDERER to decide whether the GPU may be tried.
    explicit Gateway(State state);
    ~Gateway();
    // A fresh instrument created now.
    static Gateway create_default();

    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // "CPU", or "GPU " and the adapter's name.
    std::string renderer_name() const;
    // The simulated time: the monotonic clock plus what fast forward has added.
    Instant now() const EXCLUDES(offset_mutex_);
    // The state advanced to t and viewed there; an instant before the state's last advance
    // counts as that advance, so the state never goes back in time.
    StateView snapshot(Instant t) EXCLUDES(state_mutex_);

    Result<Outcome> operate(const Operation& op);

    // ---- Queries (never recorded; only the estimate and the application list advance the state) ----
    // The choices a column offers with the machine's present ion source.
    ColumnPresets presets(Beam beam) const EXCLUDES(state_mutex_);
    // The holder for the loaded grids, with the gas nozzle's and the needle's directions.
    ChamberLayout chamber_layout() const EXCLUDES(state_mutex_);
    // The fourteen application presets for the ion species the column has now.
    std::vector<ApplicationFile> application_files();
    // Time and dose figures of a list of patterns at the present instant (state advanced to it).
    Result<std::vector<PatternEstimate>> estimate_patterns(const std::vector<Pattern>& patterns)
        EXCLUDES(state_mutex_);

    Recording recording_current() const EXCLUDES(log_mutex_);
    // Rebuilds the state from the first `upto` entries so that the last lands at the present.
    void restore(const Recording& recording, std::uint64_t upto) EXCLUDES(state_mutex_, log_mutex_);
    // A fresh instrument prepared for the scenario (the machine kept), its log holding the
    // start operations at t 0 and the scenario running.
    StateView training_start(ScenarioId id);
    void training_stop() EXCLUDES(log_mutex_);
    // The running scenario evaluated now; none while no scenario runs.
    std::optional<TrainingStatus> training_status() EXCLUDES(state_mutex_, log_mutex_);
    // The thinnest-lamella measurement under the electron column's centre cross, now.
    std::optional<Thinnest> thinnest();

    std::uint64_t frames_rendered() const { return frame_counter_.load(); }
    std::int64_t clock_offset_ns() const EXCLUDES(offset_mutex_);

    // ---- Images (never recorded) ----
    // The preview grab: the requested column renders while it is switched on, blanked or not.
    Result<GrabbedImage> grab_image(const ImageRequest& request);
    // A resolved request rendered from a view; `frame` seeds the noise. The GPU renders it when
    // present (every image traced in full). Otherwise, or when the GPU cannot, the processor keeps
    // each beam's last trace and signal map and re-runs only the stages a change reaches: the
    // trace after a change to the scene, the pose or the scan (slow growth below the stale
    // limit of `within_slow_growth` excepted), the blur after a change to the gain, focus,
    // stigmator or probe, and the finish always.
    GrabbedImage render(const StateView& view, const ImageRequest& request, std::uint64_t frame);
    // The same image with the caller's own kept stages in place of the shared per-beam ones:
    // a run of renders of one snapshot (an auto function's trial frames) keeps its trace
    // however often the live view renders in between, and leaves the live view's stages alone.
    GrabbedImage render(const StateView& view, const ImageRequest& request, std::uint64_t frame,
                        std::optional<KeptStages>& own);
    // The signal map the processor keeps for a beam; none before its first render.
    std::shared_ptr<const std::vector<float>> cached_signal(Beam beam) const;
    // The trace the processor keeps for a beam; none before its first render.
    std::shared_ptr<const TraceMap> cached_trace(Beam beam) const;
    // How many traces and how many blurs the processor has run.
    std::uint64_t traces_run() const { return traces_run_.load(); }
    std::uint64_t blurs_run() const { return blurs_run_.load(); }

private:
    // One reading of the simulated clock, kept in its two parts.
    struct ClockReading {
        Instant monotonic;
        std::int64_t offset = 0;  // ns
        Instant at() const { return monotonic + offset; }
    };
    ClockReading read_clock() const EXCLUDES(offset_mutex_);

    Result<Outcome> operate_locked_paths(const Operation& op);
    Result<Outcome> fast_forward(const op::FastForward& ff, const Operation& op, const ClockReading& clock)
        EXCLUDES(state_mutex_, offset_mutex_);
    Result<Outcome> apply_and_record(const Operation& op, Instant t) EXCLUDES(state_mutex_);
    // With the state lock held: t raised to the state's last advance, the state advanced there,
    // and the instant used returned. Operations racing each other are thereby applied and
    // recorded in the order they take the lock, never back in time.
    Instant settle_locked(Instant t) REQUIRES(state_mutex_);
    // The trace and signal map of a render: those of `kept` where they still hold, else new
    // ones. Sets `changed` when a stage ran.
    KeptStages run_stages(const StateView& view, const ImageRequest& request, const KeptStages* kept,
                          bool& changed);
    Result<Outcome> auto_function(const op::AutoFunction& af, Instant t) EXCLUDES(state_mutex_);
    Result<Outcome> apply_and_record_locked(const Operation& op, Instant t) REQUIRES(state_mutex_)
        EXCLUDES(log_mutex_);

    bool gpu_allowed_ = true;
    // The GPU renderer when a device opened; images it cannot take fall back to the processor.
    std::unique_ptr<GpuRenderer> gpu_;
    mutable Mutex state_mutex_;
    State state_ GUARDED_BY(state_mutex_);
    // Taken after state_mutex_ when both are held.
    mutable Mutex log_mutex_ ACQUIRED_AFTER(state_mutex_);
    RecordingLog log_ GUARDED_BY(log_mutex_);
    std::atomic<std::uint64_t> frame_counter_{0};
    // Never held together with another of the gateway's locks.
    mutable Mutex offset_mutex_;
    std::int64_t clock_offset_ GUARDED_BY(offset_mutex_) = 0;  // ns

    // The processor's reusable stages, at most one entry per beam.
    mutable std::mutex frame_cache_mutex_;
    std::vector<KeptStages> frame_cache_;
    std::atomic<std::uint64_t> traces_run_{0};
    std::atomic<std::uint64_t> blurs_run_{0};
};

}  // namespace korvel
