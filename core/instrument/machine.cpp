/*
 * Turns a fixed table of instrument presets into Machine values and gives each beam's frame in the
 * chamber. machine_preset picks a row by the enum's numeric value, converts its degrees to
 * radians, and copies the working distances and ion source. default_machine is the first row's
 * machine. beam_frame puts the electron lens straight above the origin and the ion lens on the
 * tilted column, so in both cases lens + working_distance * dir is the origin.
 */
#include "core/instrument/machine.hpp"

#include <cmath>

#include "core/base/angles.hpp"

namespace korvel {

namespace {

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

}  // namespace

BeamFrameChamber beam_frame(const Machine& machine, Beam beam) {
    if (beam == Beam::electron) {
        return {{0.0, 0.0, machine.sem_wd},
                {0.0, 0.0, -1.0},
                {1.0, 0.0, 0.0},
                {0.0, 1.0, 0.0},
                machine.sem_wd};
    }
    // The ion lens sits at (0, -wd sin a, wd cos a), and dir = (0, sin a, -cos a) points back to
    // the origin. up = (0, cos a, sin a) is perpendicular to dir, and right x up = -dir, as in the
    // electron frame. For a = 52 degrees and wd = 16.5 mm, the lens is near (0, -13.0, 10.2) mm.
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
    // An index past the table falls back to the last row. Rows must stay in enum order, because
    // the index is the enum value itself.
    const PresetRow& row = kPresets[index < std::size(kPresets) ? index : std::size(kPresets) - 1];
    MachinePresetEntry e;
    e.id = row.id;
    e.name = row.name;
    e.machine.preset = row.id;
    e.machine.column_angle = radians(row.column_angle_deg);
    e.machine.sem_wd = row.sem_wd_m;
    e.machine.fib_wd = row.fib_wd_m;
    e.machine.ion_source = row.ion_source;
    e.machine.tilt_range = {radians(row.tilt_min_deg), radians(row.tilt_max_deg)};
    e.source = row.source;
    return e;
}

Machine default_machine() { return machine_preset(MachinePreset::helios_hydra).machine; }

}  // namespace korvel
