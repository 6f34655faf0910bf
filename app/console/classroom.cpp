/*
 * Follows a classroom of trainees' servers from a console. start gives each trainee a thread that
 * asks its server for the training status every kStatusPeriod and for a thumbnail at most every
 * kPreviewPeriod, storing the answers under that trainee's own mutex. The reading calls take the
 * same mutex, while pushes, take-overs and archives go to the servers through the trainees' links.
 * stop, also run by the destructor, sets stopping_ under mutex_, wakes every follower through
 * wake_ and joins them.
 */
#include "app/console/classroom.hpp"

#include <algorithm>
#include <ctime>
#include <future>
#include <utility>

#include "app/commands/image_files.hpp"
#include "app/console/reports.hpp"

namespace korvel::console {

namespace {

using Clock = std::chrono::steady_clock;

// "name.json" for an archive entry from a name the trainee's server listed.
std::string entry_name(const std::string& name) {
    std::string out;
    // Slashes, backslashes and NUL become "_", and "", "." and ".." get a leading "_", so a listed
    // name stays inside the trainee's folder: "../x" becomes ".._x.json".
    for (const char c : name) out += (c == '/' || c == '\\' || c == '\0') ? '_' : c;
    if (out.empty() || out == "." || out == "..") out = "_" + out;
    return out + ".json";
}

}  // namespace

// ---- One trainee: the link, and what the follower last saw ----

struct Classroom::Trainee {
    // link is built from config, which is declared before it and so is already set when link's
    // constructor runs; swapping the two members would hand it an unbuilt config.
    explicit Trainee(TraineeConfig c) : config(std::move(c)), link(config) {}

    // Constant after construction.
    const TraineeConfig config;
    TraineeLink link;

    mutable Mutex mutex;
    bool reachable GUARDED_BY(mutex) = false;
    std::string error GUARDED_BY(mutex) = "not reached yet";
    std::string status GUARDED_BY(mutex) = "null";  // ReadStatus::json
    std::string scenario GUARDED_BY(mutex);         // scenario_key of it
    Clock::time_point scenario_start GUARDED_BY(mutex) = Clock::now();
    std::optional<double> exam_time GUARDED_BY(mutex);
    std::size_t refusals GUARDED_BY(mutex) = 0;
    std::string thumbnail GUARDED_BY(mutex);  // PNG
    std::uint64_t thumbnail_serial GUARDED_BY(mutex) = 0;

    void failed(std::string why) EXCLUDES(mutex) {
        MutexLock lock(mutex);
        // Only reachability and the error change, so the last status and thumbnail stay shown
        // while a trainee is unreachable.
        reachable = false;
        error = std::move(why);
    }
};

Classroom::Classroom(std::vector<TraineeConfig> trainees) {
    for (TraineeConfig& t : trainees) trainees_.push_back(std::make_unique<Trainee>(std::move(t)));
}

Classroom::~Classroom() { stop(); }

void Classroom::start() {
    // Each thread holds a reference to its Trainee, a heap object whose address stays fixed; a
    // second start would add a second thread per trainee.
    for (auto& t : trainees_) followers_.emplace_back([this, &trainee = *t] { follow(trainee); });
}

void Classroom::stop() {
    {
        MutexLock lock(mutex_);
        // Set under mutex_ before the signal, so a follower between its check of stopping_ and its
        // wait cannot miss it.
        stopping_ = true;
    }
    wake_.signal_all();
    for (std::thread& f : followers_) f.join();
    // Cleared so that a later stop, such as the destructor's after an explicit one, has nothing
    // left to join.
    followers_.clear();
}

void Classroom::follow(Trainee& t) {
    Clock::time_point next_preview = Clock::now();
    for (;;) {
        // The round's start fixes both the next wake-up and the scenario's start time, so a slow
        // reply shortens the wait rather than stretching the period.
        const Clock::time_point round = Clock::now();
        // Read the training status: scenario, checks, score and refusals. What the trainee's
        // server answers is parsed and kept only as a JSON value: a reply that is no status
        // marks this trainee alone.
        Result<std::string, Problem> reply = t.link.training_status();
        Result<ReadStatus, std::string> status =
            reply ? read_status(*reply) : Result<ReadStatus, std::string>(reply.error().text);
        if (!status) {
            t.failed(status.error());
        } else {
            const StatusFacts& facts = status->facts;
            MutexLock lock(t.mutex);
            t.reachable = true;
            t.error.clear();
            t.status = status->json;
            // A changed scenario restarts the clock that trainees_json shows when no exam time is
            // known.
            if (facts.scenario != t.scenario) {
                t.scenario = facts.scenario;
                t.scenario_start = round;
            }
            t.refusals = facts.refusals;
            t.exam_time = facts.exam_elapsed;
        }
        // Take a thumbnail, at most every kPreviewPeriod.
        if (status && round >= next_preview) {
            next_preview = round + kPreviewPeriod;
            if (auto preview = t.link.grab_preview(kThumbnailWidth, kThumbnailHeight)) {
                std::string png = image_files::encode_png(
                    image_files::GreyImage{preview->width, preview->height, std::move(preview->pixels)}, "");
                MutexLock lock(t.mutex);
                t.thumbnail = std::move(png);
                ++t.thumbnail_serial;
            }
        }
        MutexLock lock(mutex_);
        const Clock::time_point until = round + kStatusPeriod;
        while (!stopping_ && Clock::now() < until) wake_.wait_until(mutex_, until);
        if (stopping_) return;
    }
}

Classroom::Trainee* Classroom::find(const std::string& name) const {
    for (const auto& t : trainees_) {
        if (t->config.name == name) return t.get();
    }
    return nullptr;
}

std::string Classroom::trainees_json() const {
    const Clock::time_point now = Clock::now();
    std::vector<TraineeRow> rows;
    for (const auto& t : trainees_) {
        MutexLock lock(t->mutex);
        // Seconds since the scenario last changed, shown in place of the exam time when the status
        // gives none.
        const double since = std::chrono::duration<double>(now - t->scenario_start).count();
        rows.push_back(TraineeRow{t->config.name, t->config.page, t->reachable, t->error, t->status,
                                  t->refusals, t->exam_time.value_or(since), t->thumbnail_serial,
                                  t->config.viewer_token.has_value()});
    }
    return console::trainees_json(rows);
}

std::optional<std::string> Classroom::thumbnail_png(const std::string& name) const {
    const Trainee* t = find(name);
    if (t == nullptr) return std::nullopt;
    MutexLock lock(t->mutex);
    if (t->thumbnail.empty()) return std::nullopt;
    return t->thumbnail;
}

Result<std::string, Problem> Classroom::spectate_url(const std::string& name) const {
    const Trainee* t = find(name);
    if (t == nullptr) return Problem{Message("door.console_no_trainee_named", {{"name", name}})};
    if (!t->config.viewer_token) return Problem{Message("door.console_no_viewer_token", {{"name", name}})};
    return t->config.page + "#token=" + *t->config.viewer_token;
}

Result<std::string, Problem> Classroom::take_over(const std::string& name) {
    Trainee* t = find(name);
    if (t == nullptr) return Problem{Message("door.console_no_trainee_named", {{"name", name}})};
    // The page link with the trainee's own token is returned only once the trainee's server has
    // accepted the take-over.
    KORVEL_TRY(t->link.take_over());
    return t->config.page + "#token=" + t->config.token;
}

Result<std::string, Problem> Classroom::scenarios() {
    Problem last{Message("door.console_no_trainees")};
    for (const auto& t : trainees_) {
        // The first trainee that answers supplies the list; if none does, the last error is
        // returned, or door.console_no_trainees when there are no trainees.
        auto list = t->link.training_scenarios();
        if (list) return list;
        last = list.error();
    }
    return last;
}

std::string Classroom::push(const ScenarioPush& push, const std::vector<std::string>& names, Locale locale) {
    std::vector<Trainee*> chosen;
    for (const auto& t : trainees_) {
        // An empty name list chooses every trainee; a trainee is chosen once however often its
        // name is given.
        if (names.empty() || std::find(names.begin(), names.end(), t->config.name) != names.end())
            chosen.push_back(t.get());
    }
    std::vector<std::future<Result<void, Problem>>> starts;
    for (Trainee* t : chosen) {
        // The starts run at once on their own threads, each with its own copy of push; the results
        // are then collected in trainees_ order.
        starts.push_back(std::async(std::launch::async, [t, push] { return t->link.training_start(push); }));
    }
    std::vector<PushResult> results;
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        const Result<void, Problem> started = starts[i].get();
        results.push_back({chosen[i]->config.name, started.ok(),
                           started.ok() ? std::string() : started.error().text_in(locale)});
    }
    for (const std::string& name : names) {
        if (find(name) == nullptr) {
            results.push_back({name, false, Message("door.console_no_such_trainee").render(locale)});
        }
    }
    return push_results_json(results);
}

namespace {

// One trainee's files: what could not be read is named in NAME/error.txt.
void archive_trainee(TarWriter& tar, const std::string& name, TraineeLink& link, ArchiveRoom& room) {
    std::string errors;
    const auto note = [&](const std::string& what, const std::string& why) {
        errors += what + ": " + why + "\n";
    };
    const auto add = [&](const std::string& path, const std::string& bytes) {
        // room decides by size whether an entry goes in; archive lists what it kept out in
        // skipped.txt.
        if (room.take(path, bytes.size())) tar.add(path, bytes);
    };
    room.next_trainee();
    if (auto current = link.recording_current()) {
        add(name + "/recordings/current.json", *current);
    } else {
        note("the present recording", current.error().text);
    }
    if (auto list = link.recording_list()) {
        for (const std::string& r : string_list(*list)) {
            if (!tar.ok()) return;
            if (auto text = link.recording_load(r)) {
                add(name + "/recordings/saved/" + entry_name(r), *text);
            } else {
                note("recording " + r, text.error().text);
            }
        }
    } else {
        note("the recordings", list.error().text);
    }
    if (auto list = link.exam_results()) {
        for (const std::string& e : string_list(*list)) {
            if (!tar.ok()) return;
            if (auto verdict = link.training_verify(e)) {
                add(name + "/exams/" + entry_name(e), *verdict);
            } else {
                note("exam result " + e, verdict.error().text);
            }
        }
    } else {
        note("the exam results", list.error().text);
    }
    // error.txt bypasses room, so the reasons are written even when the byte limits are spent.
    if (!errors.empty()) tar.add(name + "/error.txt", errors);
}

}  // namespace

bool Classroom::archive(const TarSink& sink) {
    TarWriter tar(static_cast<std::int64_t>(std::time(nullptr)), sink);
    ArchiveRoom room(kArchiveTraineeBytes, kArchiveTotalBytes);
    for (const auto& t : trainees_) {
        // Nobody left to read what the next trainee's server would be asked for.
        if (!tar.ok()) return false;
        archive_trainee(tar, t->config.name, t->link, room);
    }
    // skipped.txt is added before finish, and the return says whether the sink took everything.
    if (!room.skipped().empty()) tar.add("skipped.txt", room.skipped());
    tar.finish();
    return tar.ok();
}

}  // namespace korvel::console
