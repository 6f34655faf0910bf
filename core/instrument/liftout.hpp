#pragma once
// Lift-out: the geometric tests behind welding the needle to a piece, cutting the piece free and
// setting it down again (where the needle rests on the block, whether the block is cut free and
// how much still holds it, which deposits weld the needle, whether a deposit welds a lifted
// piece to something else), and the material that milling redeposits beside the needle.
// Every test is a pure function of a scene and holder points; none changes the scene it gets.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/base/result.hpp"
#include "core/base/vec3.hpp"
#include "core/instrument/patterning.hpp"
#include "core/model/material.hpp"
#include "core/model/operation.hpp"
#include "core/scene/scene.hpp"

namespace korvel {

// The block the needle rests on, as the cuts delimit it.
struct LiftOutPiece {
    Edit region;              // box of kind remove: centre, axes (u, v, down), half extents
    double neck_area = 0.0;   // m^2 of material that still joins it to the specimen; 0 when cut free
    Material material = Material::Silicon;
};

// A deposit that joins the needle to the material under it.
struct Weld {
    Edit edit;
    double area = 0.0;    // m^2
    double factor = 0.0;  // strength factor of the deposit's material
};

// Whether a material is platinum, sputtered or deposited from the gas.
bool is_platinum(Material material);
// Strength factor of a weld deposit of the given material.
double weld_factor(Material material);

// Solid at p and 0.5 um below it (scene distance, needle included when present).
bool solid_below(const Scene& scene, Vec3 p);
// Walks from `origin` along `dir` in 0.2 um steps (counter starts at 1) until a gap at least
// 0.6 um wide; (found, distance of its near edge).
std::pair<bool, double> support_run(const Scene& scene, Vec3 origin, Vec3 dir, double limit, int& counter);
// The 75 sample points on and inside a box edit.
std::array<Vec3, 75> deposit_sample_points(const Edit& edit);

// The block under p0 (the tip, or the adaptor's lowest corner), with the ion image's right and
// up steps as reference directions; refused when there is no block or it is not cut at all.
Result<LiftOutPiece> find_lift_out_piece(const Scene& scene, Vec3 p0, Vec3 a, Vec3 b);
// Deposits (add edits) that join the scene's needle to the rest, in edit order.
std::vector<Weld> needle_welds(const Scene& scene);
// Whether platinum wraps the point p (the tip) on at least half of the upward directions.
bool platinum_near_tip(const Scene& scene, Vec3 p);
// Whether a deposit made after piece `index` joined the scene welds it to something else.
bool is_body_welded(const Scene& scene, std::uint64_t index);

// The material one milling exposure throws onto a target hanging just above the specimen
// beside its footprint: an add edit that fills part of the gap (and bridges it once enough was
// milled), or nothing. `milled` is the scene the beam mills (needle included), `receiver` the
// specimen without the target, `target` the target's signed distance.
std::optional<Edit> redeposit_from_exposure(const Scene& milled, const Scene& receiver,
                                            const std::function<double(Vec3)>& target,
                                            const MillExposure& exposure);

// ---- The milling step's lift-out side ----

// The redeposition edits of a job's exposures, in order.
std::vector<Edit> redeposit_all(const Scene& milled, const Scene& rest,
                                const std::function<double(Vec3)>& target,
                                const std::vector<MillExposure>& exposures);
// Whether a removal takes away needle or adaptor material that is still there.
bool cuts_needle(const Edit& edit, const Needle& needle);
// (index, Body) of every piece edit of the scene, in edit order, whose index names a body.
std::vector<std::pair<std::uint64_t, Body>> placed_pieces(const Scene& scene);
// Copies of the body edits of piece `from`, made edits of piece `to`.
std::vector<BodyEdit> copy_body_edits(const Scene& scene, std::uint64_t from, std::uint64_t to);

// The platinum deposits (add edits) within 2 um of a point, in list order.
std::vector<Edit> pt_edits_near(const std::vector<Edit>& edits, Vec3 point);
// Appends a removal copy of each edit of `list`.
void append_removals(std::vector<Edit>& edits, const std::vector<Edit>& list);

}  // namespace korvel
