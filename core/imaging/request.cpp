/*
 * Completes an image request from its beam's column state, then checks each field against the
 * image bounds and returns the first one broken as an error.
 */
#include "core/imaging/request.hpp"

#include <utility>

namespace korvel {

Result<ImageRequest> resolve_image_request(const ImageRequest& request, const StateView& view) {
    const BeamState& column = view.beam(request.beam);
    ImageRequest r = request;
    // If either side is zero, both sides are replaced. A request of 512 by 0 therefore takes the
    // column's full resolution.
    if (r.width == 0 || r.height == 0) {
        r.width = column.resolution[0];
        r.height = column.resolution[1];
    }
    // From here `dwell_time` and `frames` are always set, so the dereferences below are valid.
    r.dwell_time = request.dwell_time.value_or(column.dwell_time);
    r.frames = request.frames.value_or(1);

    if (r.width < kImageSideMin || r.width > kImageSideMax) {
        return CoreError::out_of_range("width", r.width, kImageSideMin, kImageSideMax);
    }
    if (r.height < kImageSideMin || r.height > kImageSideMax) {
        return CoreError::out_of_range("height", r.height, kImageSideMin, kImageSideMax);
    }
    KORVEL_TRY(check_range("dwell_time", *r.dwell_time, kImageDwellMin, kImageDwellMax));
    if (*r.frames < 1 || *r.frames > kImageFramesMax) {
        return CoreError::out_of_range("frames", *r.frames, 1, kImageFramesMax);
    }
    if (r.region) {
        const double field = column.horizontal_field_width;
        const ScanRegion& region = *r.region;
        // Written as a negated test so that a NaN width fails too.
        if (!(region.width > 0.0 && region.width <= field)) {
            return CoreError::out_of_range("region.width", region.width, 0.0, field);
        }
        // Only the region's centre is bounded. For a 10 µm field, x and y must lie within ±5 µm.
        KORVEL_TRY(check_range("region.x", region.x, -field / 2.0, field / 2.0));
        KORVEL_TRY(check_range("region.y", region.y, -field / 2.0, field / 2.0));
    }
    return r;
}

}  // namespace korvel
