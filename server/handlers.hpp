#pragma once
// What each remote call means to the simulator: the checks of a decoded request, the one
// `Operation` it becomes, and the replies and statuses built from what the gateway answers.
// Everything here is a plain function of values; nothing touches gRPC or the gateway.

#include <optional>
#include <string>
#include <string_view>

#include "core/column.hpp"
#include "core/gis.hpp"
#include "core/imaging.hpp"
#include "core/operation.hpp"
#include "core/specimen/material.hpp"
#include "core/stage.hpp"
#include "core/state.hpp"
#include "core/systems.hpp"
#include "server/messages.hpp"
#include "server/status.hpp"

namespace korvel::rpc {

// ---- Names of the enumerations carried as text ----

std::optional<MachinePreset> machine_preset_from_name(std::string_view name);
std::optional<IonSource> ion_source_from_name(std::string_view name);
std::optional<AppFile> app_file_from_name(std::string_view name);
std::optional<Pending> parse_pending_kind(std::string_view name);

std::string_view machine_preset_name(MachinePreset preset);
std::string_view ion_source_name(IonSource source);
std::string_view vacuum_state_name(VacuumState state);
std::string_view material_name(Material material);
std::string_view pending_kind_name(Pending pending);
std::string_view touched_part_name(TouchedPart part);

// ---- Requests to operations ----
//
// Each checks its request in the documented order and answers the first failure with
// INVALID_ARGUMENT; a number that must be finite is checked after those checks.

// The pattern of a start request; refuses an unknown shape or application name.
Checked<Pattern> convert_pattern(const proto::Pattern& pattern);

Checked<Operation> operation_for_get_state(const proto::EmptyRequest&);
Checked<Operation> operation_for_move_stage(const proto::MoveStageRequest& r);
Checked<Operation> operation_for_stop_stage(const proto::EmptyRequest&);
Checked<Operation> operation_for_link_z(const proto::EmptyRequest&);
Checked<Operation> operation_for_set_pretilt(const proto::SetPretiltRequest& r);
Checked<Operation> operation_for_set_beam(const proto::SetBeamRequest& r);
Checked<Operation> operation_for_run_auto_function(const proto::RunAutoFunctionRequest& r);
Checked<Operation> operation_for_start_patterning(const proto::StartPatterningRequest& r);
Checked<Operation> operation_for_stop_patterning(const proto::EmptyRequest&);
Checked<Operation> operation_for_set_samples(const proto::SetSamplesRequest& r);
Checked<Operation> operation_for_set_machine(const proto::SetMachineRequest& r);
Checked<Operation> operation_for_system(const proto::SystemRequest& r);
Checked<Operation> operation_for_fast_forward(const proto::FastForwardRequest& r);
Checked<Operation> operation_for_set_gas(const proto::SetGasRequest& r);
Checked<Operation> operation_for_sputter_coat(const proto::SputterCoatRequest& r);
Checked<Operation> operation_for_needle(const proto::NeedleRequest& r);
Checked<Operation> operation_for_needle_move(const proto::NeedleMoveRequest& r);
Checked<Operation> operation_for_set_focus(const proto::SetFocusRequest& r);
Checked<Operation> operation_for_set_field_width(const proto::SetFieldWidthRequest& r);
Checked<Operation> operation_for_grab_image(const proto::GrabImageRequest& r);
// GetPresets builds no operation: only the column to look up.
Checked<Beam> beam_for_get_presets(const proto::GetPresetsRequest& r);

// ---- Replies and statuses ----

proto::StateReply build_state_reply(const StateView& view);
proto::GrabImageReply build_grab_image_reply(GrabbedImage&& image);
proto::PresetsReply build_presets_reply(const ColumnPresets& presets);

// OUT_OF_RANGE for an out-of-range value, FAILED_PRECONDITION for a refusal; the error's text.
Status status_from_core_error(const CoreError& error);

}  // namespace korvel::rpc
