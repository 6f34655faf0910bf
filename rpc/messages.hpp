#pragma once
// The messages of korvel.v1 (rpc/korvel.proto) as plain C++ values: what the request decoders
// produce and what the reply encoders take. Codes stay the integers the wire carries; turning them
// into the core's enumerations is the handlers' job.
//
// Labels map as follows: a singular field is a plain member (absent reads as 0, false or empty);
// an optional scalar and a message field are std::optional (present or not); a repeated field is
// a std::vector in wire order.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvel::proto {

// ---- Shared by requests and replies ----

struct Vec2 {
    double x = 0.0;
    double y = 0.0;
};

struct GridConfig {
    std::uint32_t mesh = 0;
    std::int32_t film = 0;
    std::int32_t load = 0;
};

struct SpecimenConfig {
    std::optional<GridConfig> grid1;
    std::optional<GridConfig> grid2;
};

struct Machine {
    std::string preset;
    double column_angle = 0.0;
    double sem_wd = 0.0;
    double fib_wd = 0.0;
    std::string ion_source;
    double tilt_min = 0.0;
    double tilt_max = 0.0;
};

// ---- Requests ----

struct Pattern {
    std::int32_t shape = 0;
    std::optional<Vec2> centre;
    std::optional<Vec2> size;
    double depth = 0.0;
    std::int32_t gas = 0;
    double rotation = 0.0;
    std::string application;
    std::optional<double> dwell_time;
    std::optional<double> overlap;
    double refresh_time = 0.0;
};

struct EmptyRequest {};

struct MoveStageRequest {
    std::optional<double> x;
    std::optional<double> y;
    std::optional<double> z;
    std::optional<double> tilt;
    std::optional<double> rotation;
    bool relative = false;
};

struct SetPretiltRequest {
    double pretilt = 0.0;
};

struct SetBeamRequest {
    std::int32_t beam = 0;
    std::optional<double> voltage;
    std::optional<double> current;
    std::optional<double> working_distance;
    std::optional<double> horizontal_field_width;
    std::optional<Vec2> stigmator;
    std::optional<Vec2> beam_shift;
    std::optional<double> scan_rotation;
    std::optional<bool> on;
    std::optional<bool> blanked;
    std::optional<double> dwell_time;
    std::optional<std::uint32_t> line_integration;
    std::optional<std::uint32_t> resolution_width;
    std::optional<std::uint32_t> resolution_height;
    std::optional<double> brightness;
    std::optional<double> contrast;
    std::int32_t species = 0;
    std::int32_t detector = 0;
    std::int32_t mode = 0;
};

struct RunAutoFunctionRequest {
    std::int32_t beam = 0;
    std::int32_t function = 0;
};

struct GetPresetsRequest {
    std::int32_t beam = 0;
};

struct StartPatterningRequest {
    std::vector<Pattern> patterns;
    double speed = 0.0;
};

// korvel.v1.Session's.
struct EstimatePatternsRequest {
    std::vector<Pattern> patterns;
};

struct SetSamplesRequest {
    std::optional<SpecimenConfig> samples;
    bool clear_edits = false;
};

struct SetMachineRequest {
    std::optional<Machine> machine;
};

struct FastForwardRequest {
    std::vector<std::string> which;
};

struct SystemRequest {
    std::int32_t action = 0;
    std::optional<double> n2_flow;
    std::optional<bool> heat_exchanger_in;
    std::optional<bool> shield_in;
    std::optional<bool> refill_dewar;
};

struct SetGasRequest {
    std::int32_t gas = 0;
    std::optional<bool> heat;
    std::optional<bool> insert;
    std::optional<bool> open;
    std::optional<double> flow;
    std::optional<double> temperature;
};

struct SputterCoatRequest {
    double seconds = 0.0;
    double current_ma = 0.0;
};

struct NeedleRequest {
    std::int32_t action = 0;
    double rotation = 0.0;
};

struct NeedleMoveRequest {
    std::optional<double> x;
    std::optional<double> y;
    std::optional<double> z;
    bool relative = false;
};

struct SetFocusRequest {
    std::int32_t beam = 0;
    double working_distance = 0.0;
};

struct SetFieldWidthRequest {
    std::int32_t beam = 0;
    double horizontal_field_width = 0.0;
};

struct GrabImageRequest {
    std::int32_t beam = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double dwell_time = 0.0;
    std::uint32_t frames = 0;
};

// ---- Replies ----

struct StagePoseInfo {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    double tilt = 0.0;
    double rotation = 0.0;
};

struct BeamInfo {
    std::int32_t beam = 0;
    double working_distance = 0.0;
    double horizontal_field_width = 0.0;
    double sample_distance = 0.0;
    double surface_angle = 0.0;
    double voltage = 0.0;
    double current = 0.0;
    std::optional<Vec2> stigmator;
    std::optional<Vec2> beam_shift;
    double scan_rotation = 0.0;
    bool on = false;
    bool blanked = false;
    double dwell_time = 0.0;
    std::uint32_t line_integration = 0;
    std::uint32_t resolution_width = 0;
    std::uint32_t resolution_height = 0;
    double brightness = 0.0;
    double contrast = 0.0;
    std::int32_t species = 0;
    bool active = false;
    bool switching = false;
    double probe_diameter = 0.0;
    double convergence = 0.0;
    double astigmatism = 0.0;
    std::optional<Vec2> image_offset;
    std::int32_t detector = 0;
    std::int32_t mode = 0;
};

struct HolderInfo {
    std::string name;
    double pretilt = 0.0;
};

struct SpecimenPoseInfo {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    double tilt = 0.0;
    double rotation = 0.0;
    double pretilt = 0.0;
};

struct PatterningInfo {
    std::uint32_t current = 0;
    std::uint32_t count = 0;
    double progress = 0.0;
    double elapsed = 0.0;
    double total = 0.0;
    double current_progress = 0.0;
};

struct GisInfo {
    std::int32_t gas = 0;
    std::int32_t heat = 0;
    double heat_progress = 0.0;
    bool inserted = false;
    bool open = false;
    double temperature = 0.0;
    double flow = 0.0;
    double setpoint = 0.0;
    double flux = 0.0;
    double working_temperature = 0.0;
};

struct NeedleLoadInfo {
    double mass = 0.0;
    double weight = 0.0;
    double force_capacity = 0.0;
    double moment_capacity = 0.0;
    double force = 0.0;
    double moment = 0.0;
    double swung = 0.0;
};

struct ManipulatorInfo {
    bool inserted = false;
    bool moving = false;
    double tip_x = 0.0;
    double tip_y = 0.0;
    double tip_z = 0.0;
    double rotation = 0.0;
    bool carrying = false;
    bool touch = false;
    std::optional<double> clearance;
    bool adaptor = false;
    std::string event;
    std::optional<NeedleLoadInfo> load;
};

struct LayerInfo {
    std::string material;
    double thickness = 0.0;
};

struct SystemsInfo {
    std::string vacuum;
    double chamber_pressure = 0.0;
    double gun_pressure = 0.0;
    double ion_column_pressure = 0.0;
    double n2_flow = 0.0;
    bool heat_exchanger_in = false;
    double dewar_level = 0.0;
    bool shield_in = false;
    double stage_temperature = 0.0;
    double shield_temperature = 0.0;
    double contamination = 0.0;
    bool devitrified = false;
    bool sleeping = false;
    bool homed = false;
};

struct StateReply {
    std::optional<StagePoseInfo> stage;
    std::optional<BeamInfo> electron;
    std::optional<BeamInfo> ion;
    std::optional<StagePoseInfo> stage_target;
    bool moving = false;
    std::int32_t link = 0;
    std::optional<HolderInfo> holder;
    std::optional<SpecimenPoseInfo> specimen;
    std::optional<PatterningInfo> patterning;
    std::optional<SpecimenConfig> samples;
    std::vector<GisInfo> gis;
    std::optional<ManipulatorInfo> manipulator;
    std::string touch;
    std::vector<LayerInfo> coatings;
    std::vector<LayerInfo> centre_layers;
    std::optional<Machine> machine;
    std::optional<SystemsInfo> systems;
    double precursor_cured = 0.0;
    std::vector<std::string> pending;
    std::string notice;
};

struct GrabImageReply {
    std::int32_t beam = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
    double pixel_size = 0.0;
    std::optional<StateReply> state;
};

struct DetectorChoice {
    std::int32_t detector = 0;
    std::int32_t mode = 0;
};

struct PresetsReply {
    std::vector<double> voltages;
    std::vector<double> currents;
    std::vector<std::uint32_t> resolution_widths;
    std::vector<std::uint32_t> resolution_heights;
    std::vector<double> dwell_times;
    std::vector<std::int32_t> species;
    std::vector<DetectorChoice> detectors;
};

}  // namespace korvel::proto
