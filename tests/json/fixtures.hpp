/*
 * Gives each test record a RecordTraits specialization in korvel::json, which the shared readers
 * and writers consult. expecting is the type text used in error messages, and min_elements, where
 * present, bounds how short a positional array may be. members lists each field with its JSON name
 * and a Rule saying whether it may be absent. The table's order is also the order of positional
 * elements, as the fuzz seeds' arrays for a log and its entries show. The defaulted operator==
 * lets tests compare a record read back with the one written; Status alone has none.
 */
#pragma once
// Records used to exercise the record tables: the same shapes as the program's records
// (a pattern, an image request, a stage pose, a log entry and its log, a partial column
// update), declared here so that the tests do not depend on the real tables.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"

namespace jt {

using korvel::AppFile;
using korvel::Beam;
using korvel::Detector;
using korvel::Film;
using korvel::Gas;
using korvel::IonSpecies;
using korvel::Load;
using korvel::PatternShape;
using korvel::ScenarioId;
using korvel::Vec2;

// Every member is required, so a document lacking mesh, film or load is refused rather than left
// at these initializers.
struct Grid {
    std::uint32_t mesh = 0;
    Film film = Film::none;
    Load load = Load::empty;
    friend bool operator==(const Grid&, const Grid&) = default;
};

struct Shape {
    PatternShape shape = PatternShape::rectangle;
    Vec2 centre;
    Vec2 size;
    double depth = 0.0;
    std::optional<Gas> gas;
    double rotation = 0.0;
    std::optional<AppFile> application;
    std::optional<double> dwell_time;
    std::optional<double> overlap;
    double refresh_time = 0.0;
    friend bool operator==(const Shape&, const Shape&) = default;
};

struct Request {
    Beam beam = Beam::electron;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::optional<double> dwell_time;
    std::optional<std::uint32_t> frames;
    friend bool operator==(const Request&, const Request&) = default;
};

struct Pose {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    double tilt = 0.0;
    double rotation = 0.0;
    friend bool operator==(const Pose&, const Pose&) = default;
};

// Only t and op are required; touch, stage and ion_surface_angle are defaulted. So an entry may
// stop after its first two elements, which is what min_elements = 2 in its traits matches, and a
// missing stage reads as a pose of zeros.
struct Entry {
    double t = 0.0;
    korvel::json::Value op;  // free JSON here; the real entry holds an operation
    std::optional<std::string> error;
    bool touch = false;
    Pose stage;
    double ion_surface_angle = 0.0;
    friend bool operator==(const Entry&, const Entry&) = default;
};

struct Log {
    // The initializer 1 is only what a default-built log holds. The table makes version required,
    // so reading never fills it in.
    std::uint32_t version = 1;
    std::optional<ScenarioId> scenario;
    std::vector<Entry> ops;
    friend bool operator==(const Log&, const Log&) = default;
};

// Every member is optional, so an empty object reads as an update with nothing set, and each unset
// member is written as null.
struct Update {
    std::optional<double> voltage;
    std::optional<std::array<double, 2>> stigmator;
    std::optional<std::uint32_t> line_integration;
    std::optional<std::array<std::uint32_t, 2>> resolution;
    std::optional<bool> on;
    std::optional<IonSpecies> species;
    std::optional<Detector> detector;
    friend bool operator==(const Update&, const Update&) = default;
};

// A record whose members are those of an inner record, reached through accessors (as an
// operation carries the members of its payload beside its tag).
struct Wrapped {
    // Only x and tilt of this pose appear in the table, so y, z and rotation are neither written
    // nor read and stay 0.0 after a read.
    Pose pose;
    bool relative = false;
    friend bool operator==(const Wrapped&, const Wrapped&) = default;
};

// Only written: it holds enumerations that are never read.
struct Status {
    korvel::LinkState link = korvel::LinkState::disabled;
    std::vector<korvel::Material> layers;
    std::optional<korvel::TouchedPart> touch;
};

}  // namespace jt

namespace korvel::json {

// expecting is the type text that follows "expected" in error messages, as in "invalid type:
// integer `5`, expected struct Pattern".
template <>
struct RecordTraits<jt::Grid> {
    static constexpr std::string_view expecting = "struct GridConfig";
    static constexpr std::array members{
        member<&jt::Grid::mesh>("mesh", Rule::required),
        member<&jt::Grid::film>("film", Rule::required),
        member<&jt::Grid::load>("load", Rule::required),
    };
};

template <>
struct RecordTraits<jt::Shape> {
    static constexpr std::string_view expecting = "struct Pattern";
    static constexpr std::size_t min_elements = 4;
    static constexpr std::array members{
        member<&jt::Shape::shape>("shape", Rule::required),
        member<&jt::Shape::centre>("centre", Rule::required),
        member<&jt::Shape::size>("size", Rule::required),
        member<&jt::Shape::depth>("depth", Rule::required),
        member<&jt::Shape::gas>("gas", Rule::optional),
        member<&jt::Shape::rotation>("rotation", Rule::defaulted),
        member<&jt::Shape::application>("application", Rule::optional),
        member<&jt::Shape::dwell_time>("dwell_time", Rule::optional),
        member<&jt::Shape::overlap>("overlap", Rule::optional),
        member<&jt::Shape::refresh_time>("refresh_time", Rule::defaulted),
    };
};

template <>
struct RecordTraits<jt::Request> {
    static constexpr std::string_view expecting = "struct ImageRequest";
    // min_elements is 4 although only beam, width and height are required. As with ImageRequest in
    // the operation tests, a positional form of three elements is refused, while one of four, with
    // dwell_time given or null, is accepted.
    static constexpr std::size_t min_elements = 4;
    static constexpr std::array members{
        member<&jt::Request::beam>("beam", Rule::required),
        member<&jt::Request::width>("width", Rule::required),
        member<&jt::Request::height>("height", Rule::required),
        member<&jt::Request::dwell_time>("dwell_time", Rule::optional),
        member<&jt::Request::frames>("frames", Rule::optional),
    };
};

template <>
struct RecordTraits<jt::Pose> {
    static constexpr std::string_view expecting = "struct StagePose";
    static constexpr std::array members{
        member<&jt::Pose::x>("x", Rule::required),
        member<&jt::Pose::y>("y", Rule::required),
        member<&jt::Pose::z>("z", Rule::required),
        member<&jt::Pose::tilt>("tilt", Rule::required),
        member<&jt::Pose::rotation>("rotation", Rule::required),
    };
};

template <>
struct RecordTraits<jt::Entry> {
    static constexpr std::string_view expecting = "struct Recorded";
    static constexpr std::size_t min_elements = 2;
    static constexpr std::array members{
        member<&jt::Entry::t>("t", Rule::required),
        member<&jt::Entry::op>("op", Rule::required),
        member<&jt::Entry::error>("error", Rule::optional),
        member<&jt::Entry::touch>("touch", Rule::defaulted),
        member<&jt::Entry::stage>("stage", Rule::defaulted),
        member<&jt::Entry::ion_surface_angle>("ion_surface_angle", Rule::defaulted),
    };
};

template <>
struct RecordTraits<jt::Log> {
    static constexpr std::string_view expecting = "struct Recording";
    // Members are in positional order, so the fuzz seed [1,null,[...]] reads as version 1, no
    // scenario and one entry.
    static constexpr std::array members{
        member<&jt::Log::version>("version", Rule::required),
        member<&jt::Log::scenario>("scenario", Rule::optional),
        member<&jt::Log::ops>("ops", Rule::required),
    };
};

template <>
struct RecordTraits<jt::Update> {
    static constexpr std::string_view expecting = "struct Update";
    static constexpr std::array members{
        member<&jt::Update::voltage>("voltage", Rule::optional),
        member<&jt::Update::stigmator>("stigmator", Rule::optional),
        member<&jt::Update::line_integration>("line_integration", Rule::optional),
        member<&jt::Update::resolution>("resolution", Rule::optional),
        member<&jt::Update::on>("on", Rule::optional),
        member<&jt::Update::species>("species", Rule::optional),
        member<&jt::Update::detector>("detector", Rule::optional),
    };
};

template <>
struct RecordTraits<jt::Wrapped> {
    static constexpr std::string_view expecting = "struct Wrapped";
    static constexpr std::size_t min_elements = 2;
    // The first two members reach into the inner pose through lambdas that return a reference. The
    // same accessor yields the field to assign when reading and the field to print when writing,
    // though Wrapped itself has no x or tilt member.
    static constexpr std::array members{
        member<jt::Wrapped, [](auto& w) -> auto& { return w.pose.x; }>("x", Rule::required),
        member<jt::Wrapped, [](auto& w) -> auto& { return w.pose.tilt; }>("tilt", Rule::required),
        member<&jt::Wrapped::relative>("relative", Rule::defaulted),
    };
};

template <>
struct RecordTraits<jt::Status> {
    static constexpr std::string_view expecting = "struct Status";
    static constexpr std::array members{
        member<&jt::Status::link>("link", Rule::required),
        member<&jt::Status::layers>("layers", Rule::required),
        member<&jt::Status::touch>("touch", Rule::optional),
    };
};

}  // namespace korvel::json
