#pragma once
// The committed scene's edits with an index over them, kept in the state's memo while that very
// scene stands, so that a long session's stage moves and LinkZ traces do not index every edit
// it has gathered again at each call. Used by the state's own operations only.

#include <memory>

#include "core/scene/edit_index.hpp"
#include "core/scene/scene.hpp"
#include "core/state/state.hpp"

namespace korvel {

// `cache` holds the index of `scene` or is made to; the list refers to `scene`'s edits and the
// index in the cache, both valid until the scene changes.
inline EditList committed_edits(SweepIndexCache& cache, const std::shared_ptr<const Scene>& scene) {
    if (cache.scene != scene) {
        cache.index = std::make_shared<const EditIndex>(*scene, scene->edits);
        cache.scene = scene;
    }
    return EditList(scene->edits, *cache.index);
}

}  // namespace korvel
