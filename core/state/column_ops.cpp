// The state's column handlers: the rectangle a beam's present scan covers on the holder.

#include <cmath>

#include "core/instrument/column.hpp"
#include "core/instrument/machine.hpp"
#include "core/instrument/stage.hpp"
#include "core/state/state.hpp"

namespace korvel {

CureField State::beam_footprint(Beam b, const SpecimenPose& pose) const {
    const Column& c = column(b);
    const BeamOptics optics = beam_optics(b, c);
    const double ox = optics.image_offset[0];
    const double oy = optics.image_offset[1];
    const double theta = c.scan_rotation;
    const BeamFrameChamber frame = beam_frame(machine, b);

    // The scan axes turned by the scan rotation, and the scan centre in the plane through
    // the eucentric point.
    const Vec3 scan_right = std::cos(theta) * frame.right + std::sin(theta) * frame.up;
    const Vec3 scan_up = -std::sin(theta) * frame.right + std::cos(theta) * frame.up;
    const Vec3 centre = ox * scan_right + oy * scan_up;

    CureField f;
    f.centre = chamber_to_holder(pose, centre);
    f.right = chamber_dir_to_holder(pose, scan_right);
    f.up = chamber_dir_to_holder(pose, scan_up);
    f.half_width = c.horizontal_field_width / 2.0;
    f.half_height = c.horizontal_field_width * c.resolution[1] / c.resolution[0] / 2.0;
    f.dose = 0.0;
    return f;
}

}  // namespace korvel
