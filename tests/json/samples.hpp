/*
 * Builds fixed sample values for the operation and recording round-trip tests. Two patterns
 * between them set every optional that Pattern has, and every_operation places them in a single
 * StartPatterning. every_operation_recorded runs over every_operation, so a new variant added
 * there also gets a log entry. The values mix absent and present optionals, negative and zero
 * numbers, and strings that need escaping, so the writers and readers exercise those paths.
 */
#pragma once
// One operation of every kind with its payload filled in, and a recording made of them: the
// values that the operation and recording tests write and read back.

#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "core/model/operation.hpp"
#include "core/model/recording.hpp"

namespace samples {

using namespace korvel;

// Leaves gas, dwell_time and overlap unset, so this pattern covers the not-given case.
// refresh_time is set to exactly zero rather than left at its default.
inline Pattern milling_pattern() {
    Pattern p;
    p.shape = PatternShape::regular_cross_section;
    p.centre = {-1.25e-6, 3e-6};
    p.size = {1e-5, 2e-6};
    p.depth = 2e-6;
    p.rotation = 0.5235987755982988;
    p.application = AppFile::si;
    p.refresh_time = 0.0;
    return p;
}

// Sets the optionals the milling pattern leaves out. It uses a negative overlap and a zero second
// size component.
inline Pattern deposition_pattern() {
    Pattern p;
    p.shape = PatternShape::line;
    p.size = {2.5e-5, 0.0};
    p.depth = 5e-7;
    p.gas = Gas::pt_dep;
    p.application = AppFile::pt_dep;
    p.dwell_time = 2e-7;
    p.overlap = -0.5;
    p.refresh_time = 0.001;
    return p;
}

// Index i of the result is the operation of variant i.
inline std::vector<Operation> every_operation() {
    std::vector<Operation> all;
    all.emplace_back(op::GetState{});
    // Mixes given and not-given members, with relative true.
    all.emplace_back(op::MoveStage{{0.001, std::nullopt, 0.004, 0.0873, std::nullopt, true}});
    all.emplace_back(op::StopStage{});
    all.emplace_back(op::LinkZ{});
    all.emplace_back(op::SetPretilt{0.6108652381980153});
    {
        ColumnUpdate u;
        u.voltage = 30000.0;
        u.current = 1e-10;
        u.stigmator = std::array<double, 2>{0.5, -0.25};
        u.on = true;
        u.line_integration = 4;
        u.resolution = std::array<std::uint32_t, 2>{1536, 1024};
        u.species = IonSpecies::o2;
        u.detector = Detector::tld;
        u.mode = DetectorSignal::bse;
        all.emplace_back(op::SetBeam{Beam::ion, u});
    }
    all.emplace_back(op::SetFocus{Beam::electron, 0.004});
    all.emplace_back(op::SetFieldWidth{Beam::ion, 2.5e-5});
    all.emplace_back(op::StartPatterning{{milling_pattern(), deposition_pattern()}, 10.0});
    all.emplace_back(op::StopPatterning{});
    all.emplace_back(op::NeedleInsert{});
    all.emplace_back(op::NeedleRetract{});
    all.emplace_back(op::NeedleStop{});
    all.emplace_back(op::NeedleMove{1e-6, std::nullopt, -2e-6, true});
    all.emplace_back(op::NeedleRotate{-std::numbers::pi / 2});
    all.emplace_back(op::NeedleAdaptor{true});
    all.emplace_back(op::LiftOut{});
    all.emplace_back(op::PlaceDown{});
    // Mixes given and not-given members, including false booleans and a fifth member set to 65.5.
    all.emplace_back(op::SetGas{Gas::w_dep, GasUpdate{true, std::nullopt, false, std::nullopt, 65.5}});
    all.emplace_back(op::SputterCoat{30.0, 20.0});
    all.emplace_back(op::SetMachine{
        Machine{MachinePreset::custom, 0.9075712110370514, 0.004, 0.0165, IonSource::gallium, {-0.1, 1.2}}});
    all.emplace_back(op::Pump{});
    all.emplace_back(op::Vent{});
    all.emplace_back(op::SetCryo{CryoUpdate{150.0, true, std::nullopt, true}});
    all.emplace_back(op::Sleep{});
    all.emplace_back(op::WakeUp{});
    all.emplace_back(op::HomeStage{});
    // stage is listed twice; the duplicate is part of the value that is written and read back.
    all.emplace_back(op::FastForward{{Pending::stage, Pending::cryo, Pending::stage}});
    all.emplace_back(op::SetSamples{
        SpecimenConfig{{400, Film::none, Load::tissue}, {100, Film::holey, Load::empty}}, true});
    all.emplace_back(op::AutoFunction{Beam::ion, AutoFunctionKind::contrast_brightness});
    all.emplace_back(op::GrabImage{ImageRequest{Beam::ion, 768, 512, 1e-6, 4}});
    all.emplace_back(op::TakeOver{});
    return all;
}

// Every operation as a log entry, some refused; all numbers finite.
inline Recording every_operation_recorded() {
    Recording r;
    r.scenario = ScenarioId::lift_out;
    // t grows by 1.25 per entry, so entry k has t = 1.25·k. Stage x and ion_surface_angle follow
    // t, giving each entry distinct numbers.
    double t = 0.0;
    for (Operation& operation : every_operation()) {
        Recorded e;
        e.t = t;
        e.op = std::move(operation);
        e.stage = {1e-3 * t, -2.5e-10, 0.03183, 0.9, -3.1};
        e.ion_surface_angle = 0.0873 + t;
        // ops.size() before the push is this entry's index, so entries 1, 4, 7 and so on carry an
        // error and touch = true.
        if (r.ops.size() % 3 == 1) {
            e.error = "tilt = 2 超出允许范围 [-0.6632251157578452, 1.5760323145508794]（SI 单位）";
            e.touch = true;
        }
        r.ops.push_back(std::move(e));
        t += 1.25;
    }
    // The last entry's error holds a quote, a backslash, a newline, a tab, the control byte 0x01
    // and non-ASCII text: characters a JSON string writer must escape or pass through intact.
    r.ops.back().error = std::string("引号 \" 反斜杠 \\ 换行 \n 制表 \t 控制 \x01 /µ");
    return r;
}

}  // namespace samples
