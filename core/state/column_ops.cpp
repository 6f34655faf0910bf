// The state's column handlers: the rectangle a beam's present scan covers on the holder.

#include "core/instrument/column.hpp"
#include "core/instrument/patterning.hpp"
#include "core/state/state.hpp"

namespace korvel {

CureField State::beam_footprint(Beam b, const SpecimenPose& pose) const {
    // The scan axes turned by the scan rotation, and the scan centre in the plane through
    // the eucentric point, in holder coordinates.
    const Column& c = column(b);
    const BeamFrame scan = scan_frame(machine, b, c.scan_rotation, beam_optics(b, c).image_offset, pose);

    CureField f;
    f.centre = scan.origin;
    f.right = scan.u;
    f.up = scan.v;
    f.half_width = c.horizontal_field_width / 2.0;
    f.half_height = c.horizontal_field_width * c.resolution[1] / c.resolution[0] / 2.0;
    f.dose = 0.0;
    return f;
}

}  // namespace korvel
