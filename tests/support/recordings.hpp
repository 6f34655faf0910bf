#pragma once
// The recordings of a trainee's work kept in tests/fixtures/recordings (made through the gateway
// by bench/recordings/make_recordings, plus one saved by a trainee through the page), for the
// imaging tests and the render benchmarks: a recording restored to its last entry and viewed as
// a preview grab sees it, and the same view over the specimen as the recording loaded it (the
// recording restored only up to its samples), for comparing what the work costs.

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "core/base/time.hpp"
#include "core/model/recording.hpp"
#include "core/state/session.hpp"
#include "core/state/state.hpp"
#include "json/recording.hpp"

namespace korvel::testing {

// Every kept recording, in the order of the work.
inline constexpr std::string_view kTraineeRecordings[] = {
    "tissue-loaded",      "tissue-flash-52", "lamella-rough",       "lamella-polished",
    "liftout-on-needle",  "liftout-done",    "sputter-coated-grid", "cryo-frosting",
    "trainee-liftout-85", "liftout-carried", "cryo-frost-seconds",
};

inline std::filesystem::path recordings_folder() {
    return std::filesystem::path(__FILE__).parent_path().parent_path() / "fixtures" / "recordings";
}

// A kept recording by name; the reader's error (or a missing file) as text.
inline Result<Recording, std::string> load_recording(std::string_view name) {
    const std::filesystem::path file = recordings_folder() / (std::string(name) + ".json");
    std::ifstream in(file);
    if (!in) return std::string("cannot read ") + file.string();
    std::stringstream text;
    text << in.rdbuf();
    Result<Recording, json::JsonError> r = json::deserialize_recording_text(text.str());
    if (!r) return file.string() + ": " + r.error().text();
    return std::move(r).value();
}

// The state of the first n entries, replayed so that the last one lands at `at` (as the page's
// restore does at the present).
inline State restored(const Recording& recording, std::size_t n, Instant at) {
    n = std::min(n, recording.ops.size());
    const double last = n > 0 ? clamp_recorded_time(recording.ops[n - 1].t) : 0.0;
    return session::replay(recording.ops, n, at - nanos_from_seconds(last));
}

// How many entries run up to the last one that loads samples (0 when none does).
inline std::size_t samples_entries(const Recording& recording) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < recording.ops.size(); ++i) {
        if (std::holds_alternative<op::SetSamples>(recording.ops[i].op)) n = i + 1;
    }
    return n;
}

// The view at t with every column that is switched on active, blanked or not, as a preview grab
// renders it.
inline StateView preview_view(const State& state, Instant t) {
    StateView view = state.view(t);
    view.electron.active = view.electron.on;
    view.ion.active = view.ion.on;
    return view;
}

// `view` with the specimen of `fresh` in its place (scene, cure map and imaging erosion): the same
// pose and columns over the specimen as it was loaded.
inline StateView with_specimen_of(StateView view, const StateView& fresh) {
    view.scene = fresh.scene;
    view.cure_fields = fresh.cure_fields;
    view.erosion = fresh.erosion;
    return view;
}

// A kept recording restored to its last entry at `at`, with its two views.
struct RestoredWork {
    std::string name;
    State state;
    StateView view;   // as a preview grab sees it
    StateView fresh;  // the same pose and columns over the specimen as the recording loaded it
};

inline Result<RestoredWork, std::string> restore_work(std::string_view name, Instant at) {
    Result<Recording, std::string> recording = load_recording(name);
    if (!recording) return recording.error();
    const Recording& r = recording.value();
    State state = restored(r, r.ops.size(), at);
    const StateView view = preview_view(state, at);
    const StateView loaded = preview_view(restored(r, samples_entries(r), at), at);
    return RestoredWork{std::string(name), std::move(state), view, with_specimen_of(view, loaded)};
}

}  // namespace korvel::testing
