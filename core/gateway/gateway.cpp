#include "core/gateway/gateway.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <random>
#include <string_view>

#include "core/base/overloaded.hpp"
#include "core/base/version.hpp"
#include "core/gpu/gpu_renderer.hpp"
#include "core/imaging/autofunction.hpp"
#include "core/state/session.hpp"
#include "core/training/faults.hpp"
#include "core/training/review.hpp"

namespace korvel {

namespace {

// A seed for a run nobody gave one: the clock and the system's entropy mixed.
std::uint64_t fresh_seed() {
    std::random_device entropy;
    const std::uint64_t a = (std::uint64_t{entropy()} << 32) ^ entropy();
    return a ^ static_cast<std::uint64_t>(monotonic_now().ns);
}

CoreError internal_error(const char* what) {
    return CoreError::refused(Message::plain(std::string("internal error: ") + what));
}

// A GPU renderer unless KORVEL_RENDERER is "cpu"; none when no device opens.
std::unique_ptr<GpuRenderer> gpu_renderer_if_allowed() {
    const char* renderer = std::getenv("KORVEL_RENDERER");
    if (renderer != nullptr && std::string_view(renderer) == "cpu") return nullptr;
    return GpuRenderer::create();
}

}  // namespace

StateView Outcome::into_state() && {
    if (auto* image = std::get_if<GrabbedImage>(&v_)) return std::move(image->state);
    return std::get<StateView>(std::move(v_));
}

std::optional<GrabbedImage> Outcome::into_image() && {
    if (auto* image = std::get_if<GrabbedImage>(&v_)) return std::move(*image);
    return std::nullopt;
}

const StateView& Outcome::state() const {
    if (const auto* image = std::get_if<GrabbedImage>(&v_)) return image->state;
    return std::get<StateView>(v_);
}

Gateway::Gateway(State state, std::shared_ptr<ScenarioCatalogue> scenarios)
    : scenarios_(scenarios ? std::move(scenarios) : std::make_shared<ScenarioCatalogue>()),
      gpu_(gpu_renderer_if_allowed()),
      renderers_({gpu_.get(), &cpu_}),
      state_(std::move(state)) {
    // The recording starts where the given state stands (a new one: where it was created), so
    // replaying it from there gives back this gateway's state.
    log_.started = state_.advanced_to();
}

Gateway::~Gateway() = default;

Gateway Gateway::create_default(std::shared_ptr<ScenarioCatalogue> scenarios) {
    return Gateway(State::create(monotonic_now()), std::move(scenarios));
}

std::string Gateway::renderer_name() const {
    // After a device loss the processor renders every image.
    if (gpu_ && !gpu_->lost()) return "GPU " + gpu_->adapter_name();
    return "CPU";
}

Gateway::ClockReading Gateway::read_clock() const {
    ClockReading clock;
    {
        MutexLock lock(offset_mutex_);
        clock.offset = clock_offset_;
    }
    clock.monotonic = monotonic_now();
    return clock;
}

Instant Gateway::now() const { return read_clock().at(); }

std::int64_t Gateway::clock_offset_ns() const {
    MutexLock lock(offset_mutex_);
    return clock_offset_;
}

Instant Gateway::settle_locked(Instant t) {
    const Instant at = std::max(t, state_.advanced_to());
    state_.advance(at);
    return at;
}

StateView Gateway::snapshot(Instant t) {
    MutexLock lock(state_mutex_);
    const Instant at = settle_locked(t);
    return state_.view(at);
}

Result<Outcome> Gateway::operate(const Operation& op, const CallerGone& gone) {
    // Nothing a call throws may take the gateway down: the locks are scoped, so they are
    // released on the way out, and the caller gets a text.
    try {
        if (const auto* af = std::get_if<op::AutoFunction>(&op)) return auto_function(*af, now(), gone);
        return operate_locked_paths(op);
    } catch (const std::exception& e) {
        return internal_error(e.what());
    } catch (...) {
        return internal_error("unknown failure");
    }
}

Result<Outcome> Gateway::operate_locked_paths(const Operation& op) {
    assert(!std::holds_alternative<op::AutoFunction>(op) && "operate runs the auto functions");
    const ClockReading clock = read_clock();
    const Instant t = clock.at();
    return std::visit(
        Overloaded{
            [&](const op::GetState&) -> Result<Outcome> { return Outcome(snapshot(t)); },
            [&](const op::FastForward& ff) -> Result<Outcome> { return fast_forward(ff, op, clock); },
            [&](const op::StartPatterning& start) -> Result<Outcome> {
                return start_patterning(start, op, t);
            },
            [&](const op::GrabImage& grab) -> Result<Outcome> {
                // Not recorded; a request out of range renders nothing and takes no frame number.
                StateView view = snapshot(t);
                KORVEL_ASSIGN_OR_RETURN(const ImageRequest resolved,
                                        resolve_image_request(grab.request, view));
                const std::uint64_t frame = frame_counter_.fetch_add(1);
                return Outcome(render(view, resolved, frame));
            },
            [&](const auto&) -> Result<Outcome> { return apply_and_record(op, t); },
        },
        op);
}

Result<Outcome> Gateway::fast_forward(const op::FastForward& ff, const Operation& op,
                                      const ClockReading& clock) {
    // The kinds asked for are a set: each is kept once, in the order first given, so that a
    // list of repeats can neither cost time nor bloat the log.
    std::vector<Pending> which;
    for (const Pending p : ff.which) {
        if (std::find(which.begin(), which.end(), p) == which.end()) which.push_back(p);
    }
    const Operation once = which.size() == ff.which.size() ? op : Operation(op::FastForward{which});
    // The span, the jump and the recorded entry all come from one hold of the state lock, so
    // an operation racing the fast forward lands wholly before or wholly after it.
    Instant target;
    std::optional<Result<Outcome>> out;
    {
        MutexLock lock(state_mutex_);
        const Instant from = settle_locked(clock.at());
        const std::optional<std::int64_t> span = state_.fast_forward_span(which, from);
        if (!span) return Outcome(state_.view(from));
        target = from + *span;
        out = apply_and_record_locked(once, target);
        if (out->ok()) process_changes_.fetch_add(1);
    }
    // The clock then reads at least `target`: it never goes back, and a jump that a racing
    // fast forward has already made is not made twice.
    const std::int64_t needed = saturating_add(target.ns, -clock.monotonic.ns);
    {
        MutexLock lock(offset_mutex_);
        clock_offset_ = std::max(clock_offset_, needed);
    }
    return std::move(*out);
}

namespace {

// Takes a flag that only one caller may hold at a time, and gives it back when it goes.
class Claim {
public:
    explicit Claim(std::atomic<bool>& flag) : flag_(flag), taken_(!flag.exchange(true)) {}
    ~Claim() {
        if (taken_) flag_.store(false);
    }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    bool taken() const { return taken_; }

private:
    std::atomic<bool>& flag_;
    bool taken_;
};

}  // namespace

std::uint64_t Gateway::log_generation() const {
    MutexLock lock(log_mutex_);
    return log_.generation;
}

Result<Outcome> Gateway::auto_function(const op::AutoFunction& af, Instant t, const CallerGone& gone) {
    // One search per column: a second would fight the first over the same settings.
    Claim slot(auto_running_[af.beam == Beam::electron ? 0 : 1]);
    if (!slot.taken()) return CoreError::refused("sim.auto_busy");
    // The search reads a snapshot and renders its trial frames without the state lock.
    const std::uint64_t generation = log_generation();
    const StateView view = snapshot(t);
    const ColumnSettings searched = view.beam(af.beam).settings();
    AutoFunctionResult found = run_auto_function(af.function, af.beam, view, renderers_, gone);
    if (gone && gone()) return CoreError::refused("sim.auto_caller_gone");
    Result<Outcome> out = apply_auto_result(af, searched, generation, found.update);
    if (out.ok()) out.value().set_notice(std::move(found.notice));
    return out;
}

Result<Outcome> Gateway::apply_auto_result(const op::AutoFunction& af, const ColumnSettings& searched,
                                           std::uint64_t generation, const ColumnUpdate& update) {
    // What the search found is applied and recorded as the column update it amounts to, at the
    // instant it ends, unless the trainee or another client turned the column meanwhile, or
    // the session it was asked in has been replaced.
    const Instant t = now();
    MutexLock state_lock(state_mutex_);
    if (log_generation() != generation) return CoreError::refused("sim.auto_log_changed");
    if (!(state_.column(af.beam).settings() == searched)) {
        return CoreError::refused("sim.auto_column_changed");
    }
    return apply_and_record_locked(op::SetBeam{af.beam, update}, t);
}

Result<Outcome> Gateway::start_patterning(const op::StartPatterning& start, const Operation& op, Instant t) {
    // Plan on a copy of the state taken under the lock, then look again: when the state has
    // moved on so that planning would read something else (another client's operation, a
    // moving stage or needle), plan again from the new copy. The plan goes with the operation
    // into the lock, where the state takes it only if it still reads the same inputs there.
    constexpr int kLooks = 4;
    std::optional<PlannedStart> ahead;
    for (int look = 0; look < kLooks; ++look) {
        State copy = [&] {
            MutexLock lock(state_mutex_);
            settle_locked(t);
            return state_;
        }();
        const Instant at = copy.advanced_to();
        Result<PlanningInputs> inputs = copy.prepare_patterning(start.patterns, at);
        // Refused before planning: cheap to answer under the lock.
        if (!inputs) break;
        if (ahead && ahead->inputs == inputs.value()) break;
        ahead = PlannedStart{inputs.value(), plan_patterns(start.patterns, start.speed, inputs.value(), at)};
    }
    MutexLock state_lock(state_mutex_);
    return apply_and_record_locked(op, t, ahead ? &*ahead : nullptr);
}

Result<Outcome> Gateway::apply_and_record(const Operation& op, Instant t) {
    MutexLock state_lock(state_mutex_);
    return apply_and_record_locked(op, t);
}

Result<Outcome> Gateway::apply_and_record_locked(const Operation& op, Instant t, const PlannedStart* ahead) {
    const Instant at = settle_locked(t);
    // Once an exam's time is up nothing more is applied, nor recorded.
    {
        MutexLock log_lock(log_mutex_);
        if (!exam_open_locked(at)) return CoreError::refused(kExamOverRefused);
    }
    const std::vector<Pending> pending_before = state_.pending_at(at);
    const auto* start = std::get_if<op::StartPatterning>(&op);
    Result<void> result = start != nullptr && ahead != nullptr
                              ? state_.start_patterning(start->patterns, start->speed, at, ahead)
                              : session::apply(state_, op, at);
    state_.advance(at);
    StateView view = state_.view(at);
    if (result.ok() && view.pending != pending_before) process_changes_.fetch_add(1);
    {
        MutexLock log_lock(log_mutex_);
        Recorded entry;
        entry.t = seconds_since(log_.started, at);
        // A refused operation is kept with its kind and error, and its payload only so far as
        // it fits the log's room for one.
        entry.op = result.ok() ? op : refused_entry_payload(op, entry.dropped);
        if (!result.ok()) entry.error = result.error().text();
        entry.touch = view.touch.has_value();
        entry.stage = view.stage;
        entry.ion_surface_angle = view.ion.surface_angle;
        log_.ops.push_back(std::move(entry));
    }
    if (!result.ok()) return std::move(result).error();
    return Outcome(std::move(view));
}

// ---- Queries ----

ColumnPresets Gateway::presets(Beam beam) const {
    MutexLock lock(state_mutex_);
    return column_presets(beam, state_.machine.ion_source);
}

ChamberLayout Gateway::chamber_layout() const {
    ChamberLayout layout;
    {
        MutexLock lock(state_mutex_);
        layout.holder = specimen_layout(state_.scene->specimen);
    }
    layout.gis_axis = kGisNozzleAxis;
    layout.gis_tip = kGisNozzleTip;
    layout.needle_axis = kNeedleAxis;
    return layout;
}

std::vector<ApplicationFile> Gateway::application_files() {
    const StateView view = snapshot(now());
    return korvel::application_files(view.ion.species.value_or(IonSpecies::xe));
}

Result<std::vector<PatternEstimate>> Gateway::estimate_patterns(const std::vector<Pattern>& patterns,
                                                                std::optional<double> current) {
    try {
        // What planning reads, taken under the lock; the planning itself runs without it.
        KORVEL_TRY(check_pattern_list(patterns, 1.0));
        const Instant t = now();
        Instant at;
        PlanningInputs inputs;
        {
            MutexLock lock(state_mutex_);
            // Never back in time: another call may have advanced the state past t meanwhile.
            at = settle_locked(t);
            inputs = state_.planning_inputs(state_.view(at), at);
            if (current) {
                Column column = state_.ion;
                ColumnUpdate u;
                u.current = *current;
                KORVEL_TRY(column.apply_update(u, at));
                inputs.beam.current = column.current;
                inputs.beam.probe_diameter = beam_optics(Beam::ion, column).probe_diameter;
            }
        }
        return estimate_from(patterns, inputs, at);
    } catch (const std::exception& e) {
        return internal_error(e.what());
    } catch (...) {
        return internal_error("unknown failure");
    }
}

Recording Gateway::recording_current() const {
    MutexLock lock(log_mutex_);
    Recording r;
    r.version = 1;
    r.scenario = log_.scenario;
    r.ops = log_.ops;
    r.seed = log_.seed;
    r.difficulty = log_.difficulty;
    r.exam = log_.exam_terms;
    return r;
}

Recording Gateway::recording_at_stop() const {
    const Instant at = now();
    Recording r = recording_current();
    MutexLock lock(log_mutex_);
    const double last = r.ops.empty() ? 0.0 : r.ops.back().t;
    r.stopped = std::max(last, seconds_since(log_.started, at));
    return r;
}

void Gateway::write_recording_at_stop(const std::function<void(const Recording&)>& write) {
    const Instant at = now();
    MutexLock lock(log_mutex_);
    Recording r;
    r.version = 1;
    r.scenario = log_.scenario;
    r.seed = log_.seed;
    r.difficulty = log_.difficulty;
    r.exam = log_.exam_terms;
    r.stopped = std::max(log_.ops.empty() ? 0.0 : log_.ops.back().t, seconds_since(log_.started, at));
    // The log's entries lent to the recording while the lock is held, and given back.
    struct Lend {
        std::vector<Recorded>& from;
        std::vector<Recorded>& to;
        ~Lend() { std::swap(from, to); }
    } lend{log_.ops, r.ops};
    std::swap(log_.ops, r.ops);
    write(r);
}

std::pair<std::uint64_t, std::uint64_t> Gateway::recording_revision() const {
    MutexLock lock(log_mutex_);
    return {log_.generation, log_.ops.size()};
}

std::uint64_t Gateway::recorded_count() const {
    MutexLock lock(log_mutex_);
    return log_.ops.size();
}

Result<void> Gateway::restore_outside_exam(const Recording& recording, std::uint64_t upto) {
    if (exam_running()) return CoreError::refused(kExamRestoreRefused);
    return restore(recording, upto);
}

Result<void> Gateway::restore(const Recording& recording, std::uint64_t upto) {
    KORVEL_TRY(check_recorded_times(recording.ops));
    KORVEL_TRY(check_stop_instant(recording));
    // One restore at a time: each replaces the whole state, so a second would only race it.
    Claim slot(restoring_);
    if (!slot.taken()) return CoreError::refused("sim.restore_busy");

    // The new state and log, built without any lock: the entries replayed so that the last
    // lands at the present, and copied as they stand.
    const Instant present = now();
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(recording.ops.size(), upto));
    // The whole of a recording kept at a stop lands its stop instant at the present instead.
    const double k = n == recording.ops.size() && recording.stopped ? *recording.stopped
                     : n > 0 ? clamp_recorded_time(recording.ops[n - 1].t)
                             : 0.0;
    const Instant start = present - nanos_from_seconds(k);
    State fresh = session::replay(recording.ops, n, start);
    std::vector<Recorded> entries(recording.ops.begin(),
                                  recording.ops.begin() + static_cast<std::ptrdiff_t>(n));

    // Swapped in; what they replace is let go after the locks.
    {
        std::shared_ptr<const Scenario> definition =
            recording.scenario ? scenarios_->find(*recording.scenario) : nullptr;
        MutexLock state_lock(state_mutex_);
        std::swap(state_, fresh);
        {
            MutexLock log_lock(log_mutex_);
            std::swap(log_.ops, entries);
            log_.started = start;
            log_.scenario = recording.scenario;
            log_.seed = recording.seed;
            log_.difficulty = recording.difficulty;
            log_.exam_terms = recording.exam;
            std::swap(log_.definition, definition);
            log_.exam.reset();
            log_.opening_checks.reset();
            log_.latched.reset();
            ++log_.generation;
        }
        // Signal maps of the state that was replaced must not be shown again.
        cpu_.forget();
    }
    return {};
}

Result<StateView> Gateway::training_start(const TrainingStart& start) {
    const std::shared_ptr<const Scenario> scenario = scenarios_->find(start.id);
    if (!scenario) return CoreError::refused("sim.no_scenario", {{"id", start.id.name()}});
    if (start.difficulty > kMaxDifficulty) {
        return CoreError::out_of_range("difficulty", start.difficulty, 0.0, kMaxDifficulty);
    }
    // An exam always runs on a known seed; practice draws one when faults are asked for.
    std::optional<std::uint64_t> seed = start.seed;
    if (!seed && start.exam) seed = 1;
    if (!seed && start.difficulty > 0) seed = fresh_seed();

    // The trainee's machine choice carries over; the instrument's condition starts as built.
    Machine machine;
    {
        MutexLock lock(state_mutex_);
        machine = state_.machine;
    }
    std::vector<Operation> ops = scenario_opening(*scenario, machine, seed.value_or(0), start.difficulty);

    Recording recording;
    recording.version = 1;
    recording.scenario = start.id;
    for (Operation& op : ops) {
        Recorded entry;
        entry.op = std::move(op);
        recording.ops.push_back(std::move(entry));
    }
    recording.seed = seed;
    if (seed || start.difficulty > 0) recording.difficulty = start.difficulty;
    if (start.exam) recording.exam = ExamTerms{exam_time_limit(*scenario)};
    KORVEL_TRY(restore(recording, recording.ops.size()));
    {
        MutexLock lock(log_mutex_);
        log_.definition = scenario;
        if (start.exam) {
            ExamRun run;
            run.time_limit = recording.exam->time_limit;
            run.serial = ++exam_serial_;
            log_.exam = std::move(run);
        }
    }
    return snapshot(now());
}

Result<StateView> Gateway::training_start(const ScenarioId& id) {
    return training_start(TrainingStart{id, std::nullopt, 0, false});
}

bool Gateway::exam_open_locked(Instant at) {
    if (!log_.exam) return true;
    ExamRun& run = *log_.exam;
    if (run.ended_at) return false;
    if (seconds_since(log_.started, at) < run.time_limit) return true;
    run.ended_at = run.time_limit;
    return false;
}

bool Gateway::exam_running() {
    const Instant at = now();
    MutexLock lock(log_mutex_);
    return log_.exam && exam_open_locked(at);
}

void Gateway::training_stop() {
    const Instant at = now();
    {
        MutexLock lock(log_mutex_);
        // An exam under way ends here; its scenario stays to show the result.
        if (log_.exam && exam_open_locked(at)) {
            log_.exam->ended_at = std::min(seconds_since(log_.started, at), log_.exam->time_limit);
        } else {
            log_.scenario.reset();
            log_.definition.reset();
            log_.exam.reset();
            log_.opening_checks.reset();
            log_.latched.reset();
            ++log_.generation;
            return;
        }
    }
    settle_exam_result();
}

void Gateway::settle_exam_result() {
    // What the result is judged on, copied under the lock; the replay runs without it.
    const Instant at = now();
    std::shared_ptr<const Scenario> scenario;
    Recording recording;
    double end = 0.0;
    std::uint64_t serial = 0;
    {
        MutexLock lock(log_mutex_);
        if (log_.exam) (void)exam_open_locked(at);
        if (!log_.exam || !log_.exam->ended_at || log_.exam->result || !log_.definition) return;
        scenario = log_.definition;
        end = *log_.exam->ended_at;
        serial = log_.exam->serial;
        recording.scenario = log_.scenario;
        recording.seed = log_.seed;
        recording.difficulty = log_.difficulty;
        recording.exam = log_.exam_terms;
        for (const Recorded& entry : log_.ops) {
            if (entry.t <= end) recording.ops.push_back(entry);
        }
    }
    ExamResult result;
    result.score = evaluate_recording(*scenario, recording, end);
    result.recording = std::move(recording);
    result.scenario_text = scenario->source;
    result.seed = result.recording.seed.value_or(0);
    result.difficulty = result.recording.difficulty.value_or(0);
    result.end = end;
    result.version = std::string(kProgramVersion);
    result.verdict = exam_verdict(result.score);
    MutexLock lock(log_mutex_);
    if (log_.exam && log_.exam->serial == serial && !log_.exam->result) log_.exam->result = std::move(result);
}

std::vector<bool> Gateway::opening_checks() {
    std::shared_ptr<const Scenario> scenario;
    std::vector<Recorded> opening;
    std::uint64_t generation = 0;
    {
        MutexLock lock(log_mutex_);
        if (log_.opening_checks) return *log_.opening_checks;
        if (!log_.definition) return {};
        scenario = log_.definition;
        generation = log_.generation;
        opening.assign(log_.ops.begin(),
                       log_.ops.begin() + static_cast<std::ptrdiff_t>(opening_length(log_.ops)));
    }
    std::vector<bool> passed = korvel::opening_checks(*scenario, opening);
    MutexLock lock(log_mutex_);
    if (log_.generation == generation && log_.definition == scenario) log_.opening_checks = passed;
    return passed;
}

std::optional<TrainingStatus> Gateway::training_status() {
    settle_exam_result();
    const std::vector<bool> opening = opening_checks();
    const Instant at = now();
    const StateView view = snapshot(at);
    MutexLock lock(log_mutex_);
    if (!log_.scenario || !log_.definition) return std::nullopt;
    TrainingStatus status;
    status.info = log_.definition->info;
    status.seed = log_.seed;
    status.difficulty = log_.difficulty;
    std::optional<ExamScoring> scoring;
    if (log_.exam) {
        const ExamRun& run = *log_.exam;
        status.info.hints.clear();
        status.info.hints_en.clear();
        ExamStatus exam;
        exam.time_limit = run.time_limit;
        exam.ended = run.ended_at.has_value();
        exam.elapsed = run.ended_at.value_or(std::min(seconds_since(log_.started, at), run.time_limit));
        exam.saved = run.saved;
        exam.save_error = run.save_error;
        status.exam = exam;
        scoring = ExamScoring{exam.elapsed, opening};
    }
    if (log_.exam && log_.exam->result) {
        // Ended: the result as it stands, everything shown.
        status.evaluation = log_.exam->result->score;
    } else {
        status.evaluation = evaluate(*log_.definition, view, log_.ops, scoring);
    }
    status.checks_met = static_cast<std::uint32_t>(checks_met(opening, status.evaluation));
    if (!log_.exam && status.evaluation.done && !log_.latched) log_.latched = status.evaluation;
    status.latched = log_.latched;
    if (log_.exam && !log_.exam->ended_at) {
        status.evaluation = withheld_evaluation(status.evaluation);
        status.withheld = std::string(catalogue_text(kExamTruthRefused, Locale::zh_CN));
    }
    status.refusals = static_cast<std::uint64_t>(std::count_if(
        log_.ops.begin(), log_.ops.end(), [](const Recorded& e) { return e.error.has_value(); }));
    return status;
}

std::optional<ExamResult> Gateway::take_exam_result() {
    settle_exam_result();
    MutexLock lock(log_mutex_);
    if (!log_.exam || !log_.exam->result || log_.exam->handed_out) return std::nullopt;
    log_.exam->handed_out = true;
    return log_.exam->result;
}

void Gateway::exam_saved(std::string where) {
    MutexLock lock(log_mutex_);
    if (log_.exam) log_.exam->saved = std::move(where);
}

void Gateway::exam_save_failed(std::string why) {
    MutexLock lock(log_mutex_);
    if (log_.exam) log_.exam->save_error = std::move(why);
}

Result<void> Gateway::truth_open() {
    if (exam_running()) return CoreError::refused(kExamTruthRefused);
    return {};
}

std::vector<DebriefMarker> Gateway::debrief(const std::optional<Recording>& given) {
    const Recording recording = given ? *given : recording_current();
    const std::shared_ptr<const Scenario> scenario =
        recording.scenario ? scenarios_->find(*recording.scenario) : nullptr;
    // Without the scenario only the refusals are marked.
    return korvel::debrief(recording, exam_running() ? nullptr : scenario.get());
}

Result<std::optional<Thinnest>> Gateway::thinnest() {
    KORVEL_TRY(truth_open());
    return thinnest_under_cross(snapshot(now()));
}

// ---- Images ----

Result<GrabbedImage> Gateway::grab_image(const ImageRequest& request) {
    try {
        const Instant t = now();
        StateView view = snapshot(t);
        // A preview shows what the beam would see while it is switched on, blanked or not.
        BeamState& column = view.beam(request.beam);
        column.active = column.on;
        KORVEL_ASSIGN_OR_RETURN(const ImageRequest resolved, resolve_image_request(request, view));
        const std::uint64_t frame = frame_counter_.fetch_add(1);
        return render(view, resolved, frame);
    } catch (const std::exception& e) {
        return internal_error(e.what());
    } catch (...) {
        return internal_error("unknown failure");
    }
}

Result<GrabbedImage> Gateway::grab_image_in_bands(const ImageRequest& request, FrameBands& bands) {
    try {
        // As the grab_image operation: a request out of range renders nothing and takes no
        // frame number.
        StateView view = snapshot(now());
        KORVEL_ASSIGN_OR_RETURN(const ImageRequest resolved, resolve_image_request(request, view));
        const std::uint64_t frame = frame_counter_.fetch_add(1);
        bands.set_state(view);
        return std::move(renderers_.render_in_bands(view, resolved, frame, bands)).value();
    } catch (const std::exception& e) {
        return internal_error(e.what());
    } catch (...) {
        return internal_error("unknown failure");
    }
}

GrabbedImage Gateway::render(const StateView& view, const ImageRequest& request, std::uint64_t frame) {
    // The processor draws whatever the GPU declines, so an image always comes back.
    return std::move(renderers_.render(view, request, frame)).value();
}

}  // namespace korvel
