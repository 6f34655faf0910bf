#pragma once
// Image-sized buffers kept from one frame for the next: a stage's map goes back to its pool once
// the last holder lets go of it, and a later frame of the same size takes it up again, so a run
// of frames neither allocates its maps nor faults fresh pages in (nor fills them with zeros
// that the passes overwrite anyway).
//
// A map may be held long after its frame (the renderer's kept stages, a caller's memo, a caller
// of `cached_signal`), so a buffer is never handed out while anyone holds it: only the deleter of
// the shared pointer that `share` makes returns it, after the last holder. The kept buffers sit
// on a shelf that those deleters reach through a weak pointer, so a map released after its pool
// is gone is simply freed.
//
// Bounded: at most `keep` buffers, all of the two pixel counts taken last (one per beam where
// the beams differ); a buffer of any other size is freed when it comes back, and kept buffers of
// a size no longer taken are freed when a third size is taken.

#include <array>
#include <cstddef>
#include <deque>
#include <memory>
#include <utility>

#include "core/base/mutex.hpp"

namespace korvel {

template <class T>
class FramePool {
public:
    // A pool that keeps at most `keep` buffers.
    explicit FramePool(std::size_t keep) : shelf_(std::make_shared<Shelf>(keep)) {}
    FramePool(const FramePool&) = delete;
    FramePool& operator=(const FramePool&) = delete;

    // ---- Taking and returning ----
    // A kept buffer last used for `pixels` pixels, its contents those of its last frame; else a
    // new, empty one.
    std::unique_ptr<T> take(std::size_t pixels) { return shelf_->take(pixels); }
    // Keeps `buffer` for a later take of `pixels` (scratch that nobody else saw).
    void give_back(std::unique_ptr<T> buffer, std::size_t pixels) { shelf_->put(std::move(buffer), pixels); }
    // `buffer` to share among holders; it comes back to this pool when the last one lets go.
    std::shared_ptr<const T> share(std::unique_ptr<T> buffer, std::size_t pixels) const {
        std::weak_ptr<Shelf> home = shelf_;
        // The buffer was made mutable; the deleter takes it back as such.
        return std::shared_ptr<const T>(buffer.release(), [home = std::move(home), pixels](const T* done) {
            std::unique_ptr<T> owned(const_cast<T*>(done));
            if (const std::shared_ptr<Shelf> shelf = home.lock()) shelf->put(std::move(owned), pixels);
        });
    }

    // ---- What it keeps ----
    std::size_t kept() const { return shelf_->count(); }

private:
    struct Kept {
        std::unique_ptr<T> buffer;
        std::size_t pixels = 0;
    };

    class Shelf {
    public:
        explicit Shelf(std::size_t keep) : keep_(keep) {}

        std::unique_ptr<T> take(std::size_t pixels) EXCLUDES(mutex_) {
            std::unique_ptr<T> found;
            std::deque<Kept> dropped;  // freed after the lock, not under it
            {
                MutexLock lock(mutex_);
                // A third size drops the buffers of the older one.
                if (pixels != sizes_[0]) {
                    if (pixels != sizes_[1]) {
                        for (auto it = kept_.begin(); it != kept_.end();) {
                            if (it->pixels == sizes_[1]) {
                                dropped.push_back(std::move(*it));
                                it = kept_.erase(it);
                            } else {
                                ++it;
                            }
                        }
                    }
                    sizes_ = {pixels, sizes_[0]};
                }
                // The newest buffer of that size.
                for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
                    if (it->pixels == pixels) {
                        found = std::move(it->buffer);
                        kept_.erase(std::next(it).base());
                        break;
                    }
                }
            }
            if (!found) found = std::make_unique<T>();
            return found;
        }

        void put(std::unique_ptr<T> buffer, std::size_t pixels) EXCLUDES(mutex_) {
            std::unique_ptr<T> dropped;  // freed after the lock, not under it
            MutexLock lock(mutex_);
            if (pixels != sizes_[0] && pixels != sizes_[1]) {
                dropped = std::move(buffer);
                return;
            }
            if (keep_ == 0) {
                dropped = std::move(buffer);
                return;
            }
            // Full: the oldest makes room.
            if (kept_.size() >= keep_) {
                dropped = std::move(kept_.front().buffer);
                kept_.pop_front();
            }
            kept_.push_back(Kept{std::move(buffer), pixels});
        }

        std::size_t count() const EXCLUDES(mutex_) {
            MutexLock lock(mutex_);
            return kept_.size();
        }

    private:
        const std::size_t keep_;
        mutable Mutex mutex_;
        std::deque<Kept> kept_ GUARDED_BY(mutex_);  // oldest first
        // The two pixel counts taken last, the latest first; 0 for none.
        std::array<std::size_t, 2> sizes_ GUARDED_BY(mutex_) = {0, 0};
    };

    std::shared_ptr<Shelf> shelf_;
};

}  // namespace korvel
