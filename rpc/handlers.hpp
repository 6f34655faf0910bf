#pragma once
// What each remote call means to the simulator: the checks of a decoded request, the one
// `Operation` it becomes, and the replies and statuses built from what the gateway answers.
// Everything here is a plain function of values; nothing touches gRPC or the gateway.

#include <optional>
#include <string>
#include <string_view>

#include "core/imaging/imaging.hpp"
#include "core/instrument/column.hpp"
#include "core/instrument/gis.hpp"
#include "core/instrument/stage.hpp"
#include "core/instrument/systems.hpp"
#include "core/model/material.hpp"
#include "core/model/operation.hpp"
#include "core/state/view.hpp"
#include "rpc/messages.hpp"
#include "rpc/status.hpp"

namespace korvel::rpc {

// ---- Names of the enumerations carried as text ----

std::optional<MachinePreset> machine_preset_from_name(std::string_view name);
std::optional<IonSource> ion_source_from_name(std::string_view name);
std::optional<AppFile> app_file_from_name(std::string_view name);
std::optional<Pending> parse_pending_kind(std::string_view name);

// ---- Requests to operations ----
//
// Each takes a request that has passed the checks of its field table (rpc/checks.hpp: the codes
// and names it accepts, the messages it needs) and maps it; what the table cannot say is checked
// here, after those checks: a number that must be finite answers INVALID_ARGUMENT.

// The pattern of a start request, whose shape and application name the table has checked.
Pattern convert_pattern(const proto::Pattern& pattern);

Result<Operation, Status> operation_for_get_state(const proto::EmptyRequest&);
Result<Operation, Status> operation_for_move_stage(const StageMove& r);
Result<Operation, Status> operation_for_stop_stage(const proto::EmptyRequest&);
Result<Operation, Status> operation_for_link_z(const proto::EmptyRequest&);
Result<Operation, Status> operation_for_set_pretilt(const op::SetPretilt& r);
Result<Operation, Status> operation_for_set_beam(const proto::SetBeamRequest& r);
Result<Operation, Status> operation_for_run_auto_function(const op::AutoFunction& r);
Result<Operation, Status> operation_for_start_patterning(const proto::StartPatterningRequest& r);
Result<Operation, Status> operation_for_stop_patterning(const proto::EmptyRequest&);
Result<Operation, Status> operation_for_set_samples(const op::SetSamples& r);
Result<Operation, Status> operation_for_set_machine(const op::SetMachine& r);
Result<Operation, Status> operation_for_system(const proto::SystemRequest& r);
Result<Operation, Status> operation_for_fast_forward(const proto::FastForwardRequest& r);
Result<Operation, Status> operation_for_set_gas(const op::SetGas& r);
Result<Operation, Status> operation_for_sputter_coat(const op::SputterCoat& r);
Result<Operation, Status> operation_for_needle(const proto::NeedleRequest& r);
Result<Operation, Status> operation_for_needle_move(const op::NeedleMove& r);
Result<Operation, Status> operation_for_set_focus(const op::SetFocus& r);
Result<Operation, Status> operation_for_set_field_width(const op::SetFieldWidth& r);
Result<Operation, Status> operation_for_grab_image(const proto::GrabImageRequest& r);
// GetPresets builds no operation: only the column to look up.
Result<Beam, Status> beam_for_get_presets(const proto::GetPresetsRequest& r);

// ---- Replies and statuses ----

// The state and presets replies are the core's values (see rpc/messages.hpp): the state reply
// takes the view (moved in where the caller is done with it), the operation's notice, and the
// caller's locale the needle's event is read in.
proto::StateReply build_state_reply(StateView view, std::string notice = {}, Locale locale = Locale::zh_CN);
proto::GrabImageReply build_grab_image_reply(GrabbedImage&& image);

// OUT_OF_RANGE for an out-of-range value, FAILED_PRECONDITION for a refusal; the error's text.
Status status_from_core_error(const CoreError& error);

}  // namespace korvel::rpc
