#include "core/instrument/machine.hpp"

#include <cmath>
#include <numbers>

#include "core/state/state.hpp"

namespace korvel {

namespace {

// Degrees to radians, multiplied before dividing (-38 degrees gives -0.6632251157578452).
constexpr double deg(double d) { return d * std::numbers::pi / 180.0; }

// One preset row as written: tilt range and column angle in degrees, working distances in metres.
struct PresetRow {
    MachinePreset id;
    std::string_view name;
    double tilt_min_deg;
    double tilt_max_deg;
    double column_angle_deg;
    double sem_wd_m;
    double fib_wd_m;
    IonSource ion_source;
    std::string_view source;
};

// In MachinePreset order.
constexpr PresetRow kPresets[] = {
    {MachinePreset::helios_hydra, "Thermo Helios 5 Hydra（等离子）", -38, 90.3, 52, 0.004, 0.0165,
     IonSource::plasma, "52°、SEM 4 mm / FIB 16.5 mm：Helios PFIB 用户手册"},
    {MachinePreset::helios_ga, "Thermo Helios 5（Ga）", -38, 90.3, 52, 0.004, 0.0165, IonSource::gallium,
     "52°、SEM 4 mm / FIB 16.5 mm：Helios PFIB 用户手册"},
    {MachinePreset::aquilos2, "Thermo Aquilos 2（冷冻，Ga）", -15, 55, 52, 0.004, 0.0165, IonSource::gallium,
     "冷冻台倾转 −15…+55°、AutoGrid 梭预倾 35°：Aquilos 2 规格与附件资料；Ga 源；夹角和工作距离按 Thermo 双束 52°、4/16.5 mm 估计"},
    {MachinePreset::arctis, "Thermo Arctis（冷冻，等离子）", -38, 90.3, 52, 0.004, 0.0165, IonSource::plasma,
     "Xe/Ar/O₂ 等离子源、Autoloader：Arctis 规格；夹角、工作距离和倾转范围按 Hydra 估计"},
    {MachinePreset::crossbeam550, "ZEISS Crossbeam 550（Ga）", -4, 70, 54, 0.005, 0.012, IonSource::gallium,
     "54°、SEM 5 mm / FIB 12 mm：Crossbeam 550 用户手册；台子倾转范围为估计"},
    {MachinePreset::crossbeam350, "ZEISS Crossbeam 350（Ga）", -4, 70, 54, 0.005, 0.0135, IonSource::gallium,
     "54°、SEM 5 mm / FIB 13.5 mm：Crossbeam 350 用户手册；台子倾转范围为估计"},
    {MachinePreset::tescan, "TESCAN（Ga，55°）", -30, 90, 55, 0.005, 0.009, IonSource::gallium,
     "55°：LYRA3 设备参数；SEM 5 mm：Solaris 资料；FIB 工作距离和倾转范围为估计"},
    {MachinePreset::ethos, "Hitachi Ethos NX5000（Ga）", -10, 59, 54, 0.005, 0.01, IonSource::gallium,
     "台子倾转 −10…59°：Hitachi 规格；夹角和工作距离为估计"},
    {MachinePreset::custom, "自定义", -38, 90.3, 52, 0.004, 0.0165, IonSource::plasma, "自己设置"},
};

// What set_machine accepts (closed ranges).
constexpr double kColumnAngleMin = deg(30);
constexpr double kColumnAngleMax = deg(90);
constexpr double kSemWdMin_m = 0.001;
constexpr double kSemWdMax_m = 0.02;
constexpr double kFibWdMin_m = 0.003;
constexpr double kFibWdMax_m = 0.03;
constexpr double kTiltMinLow = deg(-90);
constexpr double kTiltMinHigh = 0.0;
constexpr double kTiltMaxLow = deg(30);
constexpr double kTiltMaxHigh = deg(95);

// Grid meshes on offer (bars per inch).
constexpr double kMeshMin = 100.0;
constexpr double kMeshMax = 400.0;
bool mesh_offered(std::uint32_t mesh) { return mesh == 100 || mesh == 200 || mesh == 300 || mesh == 400; }

}  // namespace

BeamFrameChamber beam_frame(const Machine& machine, Beam beam) {
    if (beam == Beam::electron) {
        return {{0.0, 0.0, machine.sem_wd},
                {0.0, 0.0, -1.0},
                {1.0, 0.0, 0.0},
                {0.0, 1.0, 0.0},
                machine.sem_wd};
    }
    const double s = std::sin(machine.column_angle);
    const double c = std::cos(machine.column_angle);
    return {{0.0, -machine.fib_wd * s, machine.fib_wd * c},
            {0.0, s, -c},
            {1.0, 0.0, 0.0},
            {0.0, c, s},
            machine.fib_wd};
}

MachinePresetEntry machine_preset(MachinePreset preset) {
    const auto index = static_cast<std::size_t>(preset);
    const PresetRow& row = kPresets[index < std::size(kPresets) ? index : std::size(kPresets) - 1];
    MachinePresetEntry e;
    e.id = row.id;
    e.name = row.name;
    e.machine.preset = row.id;
    e.machine.column_angle = deg(row.column_angle_deg);
    e.machine.sem_wd = row.sem_wd_m;
    e.machine.fib_wd = row.fib_wd_m;
    e.machine.ion_source = row.ion_source;
    e.machine.tilt_range = {deg(row.tilt_min_deg), deg(row.tilt_max_deg)};
    e.source = row.source;
    return e;
}

Machine default_machine() { return machine_preset(MachinePreset::helios_hydra).machine; }

Result<void> State::set_machine(const Machine& m, Instant t) {
    // Check everything before the first change.
    if (auto e = check_range("column_angle", m.column_angle, kColumnAngleMin, kColumnAngleMax); !e.ok())
        return e;
    if (auto e = check_range("sem_wd", m.sem_wd, kSemWdMin_m, kSemWdMax_m); !e.ok()) return e;
    if (auto e = check_range("fib_wd", m.fib_wd, kFibWdMin_m, kFibWdMax_m); !e.ok()) return e;
    if (auto e = check_range("tilt_min", m.tilt_range[0], kTiltMinLow, kTiltMinHigh); !e.ok()) return e;
    if (auto e = check_range("tilt_max", m.tilt_range[1], kTiltMaxLow, kTiltMaxHigh); !e.ok()) return e;

    // Bring the state to t and end a running patterning job there, its milling kept.
    advance(t);
    stop_patterning(t);

    // The specimen stays where it is in the chamber and the stage's z reading is unchanged.
    stage.z_offset += stage.eucentric_wd - m.sem_wd;
    stage.eucentric_wd = m.sem_wd;

    // The new tilt range binds the next move; the present tilt is left standing.
    stage.tilt_range = m.tilt_range;

    // The ion column re-fits itself to the new ion source.
    ion.set_machine(m.ion_source);

    // Both focus points stay where they were in the chamber.
    electron.working_distance += m.sem_wd - machine.sem_wd;
    ion.working_distance += m.fib_wd - machine.fib_wd;

    // The machine is stored whole.
    machine = m;
    return {};
}

Result<void> State::set_samples(const SpecimenConfig& samples, bool clear_edits, Instant t) {
    // Both meshes, grid 1 first, before anything changes.
    for (const GridConfig* grid : {&samples.grid1, &samples.grid2}) {
        if (!mesh_offered(grid->mesh)) return CoreError::out_of_range("mesh", grid->mesh, kMeshMin, kMeshMax);
    }

    // Cryo laws to t, then the ice grown so far goes with the old samples.
    systems.update_cryo(t);
    systems.frost = 0.0;
    systems.frost_since = t;
    systems.contamination = 0.0;
    systems.devitrified = false;

    // A running patterning job ends at t, its milling kept.
    stop_patterning(t);

    // The new grids.
    Scene& s = scene_mut();
    s.specimen = samples;

    // Clearing the history also drops the pieces that depended on it: nothing stays on the
    // needle and no loose piece is left without its place in the edit list. The lifted-out
    // bodies and their own edits stay.
    if (clear_edits) {
        s.edits.clear();
        needle.carried.reset();
        loose_pieces.clear();
    }
    return {};
}

}  // namespace korvel
