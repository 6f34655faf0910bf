/*
 * Tracks the frames being rendered in bands and answers the callers waiting for their rows. A
 * caller registers through `wait`, and the render reports its end through `finish`; both then call
 * `serve`. Under the frame's lock, `serve` builds every answer that is ready and recomputes
 * `wanted_` for the trace's threads. After the lock is released, it closes a finished frame and
 * calls the waiters. BandedFrames maps frame numbers to frames and maps each owner-and-beam key to
 * that owner's newest frame. Opening a newer frame supersedes the older one, and the oldest frames
 * are dropped beyond the cap.
 */
#include "app/commands/band_frames.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace korvel {

namespace {

// Frames left open by callers that went away are dropped, oldest first, beyond this many.
constexpr std::size_t kMaxOpenFrames = 32;

// The rows a reply waits for beyond what its caller has: a 32nd of the frame for the first
// reply, a 16th for later ones (or the rest of the frame).
std::uint32_t rows_per_reply(std::uint32_t height, bool first) {
    // Worked example for height 1000: a first reply waits for 1000/32 = 31 rows and a later one
    // for 1000/16 = 62. For height 10 both divisions give 0, which `max` raises to 1, so a waiter
    // always needs at least one new row.
    return std::max<std::uint32_t>(1, height / (first ? 32u : 16u));
}

}  // namespace

// The waiter is queued before `serve` runs, so rows that are already ready answer it at once, on
// this thread.
void BandedFrame::wait(BandWaiter waiter, std::uint32_t have, bool first) {
    {
        MutexLock lock(mutex_);
        waiters_.push_back(Waiter{std::move(waiter), have, first});
    }
    serve();
}

void BandedFrame::finish(Result<GrabbedImage> result) {
    {
        MutexLock lock(mutex_);
        if (result) {
            image_ = std::move(result).value();
        } else {
            // Once the bands have been superseded, the superseded text replaces whatever error the
            // render reported, so the caller learns why its frame ended.
            error_ = bands_.superseded() ? std::string(kBandSupersededText) : result.error().text();
        }
    }
    serve();
}

void BandedFrame::serve() {
    std::vector<std::pair<BandWaiter, BandAnswer>> out;
    bool closed = false;
    {
        MutexLock lock(mutex_);
        for (auto it = waiters_.begin(); it != waiters_.end();) {
            // A waiter without an answer stays queued; an answered waiter is moved to `out` and
            // erased, so each waiter is answered at most once.
            std::optional<BandAnswer> answer_now = answer(*it);
            if (!answer_now) {
                ++it;
                continue;
            }
            // The frame is closed only when some waiter was actually answered from the finished
            // image or the error; with no waiter left to hear, the frame stays open.
            closed = closed || image_ || error_;
            out.emplace_back(std::move(it->answer), std::move(*answer_now));
            it = waiters_.erase(it);
        }
        // `wanted` is the smallest count of ready rows that would answer any remaining waiter,
        // capped at the height. Example: height 1000 and a later waiter that has 100 rows gives
        // min(1000, 100 + 62) = 162. With nobody waiting it stays UINT32_MAX, so `answers` is
        // false for every row count.
        std::uint32_t wanted = UINT32_MAX;
        const std::uint32_t height = bands_.height();
        for (const Waiter& w : waiters_)
            wanted = std::min(wanted, std::min(height, w.have + rows_per_reply(height, w.first)));
        wanted_.store(wanted, std::memory_order_relaxed);
    }
    // Closed before the callers hear: a caller that asks again at once finds it gone.
    if (closed) banded_frames().close(id_);
    // Waiters are called outside the lock, so a waiter that calls `wait` again on this frame
    // cannot deadlock.
    for (auto& [waiter, answer_now] : out) waiter(std::move(answer_now));
}

std::optional<BandAnswer> BandedFrame::answer(const Waiter& w) {
    // The error answer is checked before the image so a frame with an error never sends rows.
    if (error_) return BandAnswer{std::nullopt, *error_};
    if (image_) return finished_rows(w);
    const std::uint32_t height = bands_.height();
    const std::uint32_t ready = bands_.rows_ready();
    // No answer yet if the height is still unknown (0), if no rows past `have` are ready, or if
    // fewer than the reply's share are ready. Capping the share at the height lets the last rows
    // go out. Example: height 1000, have 0, first reply: 31 rows must be ready.
    if (height == 0 || ready <= w.have || ready < std::min(height, w.have + rows_per_reply(height, w.first)))
        return std::nullopt;
    BandPiece piece;
    piece.beam = beam_;
    piece.frame = id_;
    piece.width = bands_.width();
    piece.height = height;
    piece.first = w.have;
    piece.count = ready - w.have;
    // Only a first reply carries the state.
    if (w.first) piece.state = bands_.state();
    // The reply carries every ready row past `have`, not just the share it waited for.
    piece.pixels = bands_.copy_rows(w.have, ready - w.have);
    return BandAnswer{std::move(piece), {}};
}

BandAnswer BandedFrame::finished_rows(const Waiter& w) {
    const GrabbedImage& image = *image_;
    const std::size_t width = image.width;
    // The provisional rows the caller has: the finished rows start at the first that differs,
    // and end at the bottom unless the caller has every row (then after the last that differs).
    const bool same_size = bands_.width() == image.width && bands_.height() == image.height;
    // The caller's rows are compared only when the provisional frame has the finished size, and
    // never beyond the rows that were ready. Otherwise `have` is 0 and the whole finished frame is
    // sent.
    const std::uint32_t have = same_size ? std::min(w.have, bands_.rows_ready()) : 0;
    const std::string had = bands_.copy_rows(0, have);
    const auto differs = [&](std::uint32_t row) {
        return std::memcmp(had.data() + row * width, image.pixels.data() + row * width, width) != 0;
    };
    std::uint32_t first = 0;
    while (first < have && !differs(first)) ++first;
    std::uint32_t end = image.height;
    // Trailing unchanged rows are trimmed only when the caller has every row. Example: height 100,
    // all 100 held, only rows 10–19 differ: rows 10..20, count 10. With no row differing, `first`
    // equals `end` and the reply carries no rows.
    if (have == image.height) {
        while (end > first && !differs(end - 1)) --end;
    }
    BandPiece piece;
    piece.beam = image.beam;
    piece.done = true;
    piece.exact = true;
    piece.frame = id_;
    piece.width = image.width;
    piece.height = image.height;
    piece.pixel_size = image.pixel_size;
    piece.first = first;
    piece.count = end - first;
    if (w.first) piece.state = image.state;
    // The offset is computed in size_t, so `first * width` cannot wrap in 32 bits.
    const auto* rows = reinterpret_cast<const char*>(image.pixels.data()) + std::size_t{first} * width;
    piece.pixels.assign(rows, std::size_t{piece.count} * width);
    return BandAnswer{std::move(piece), {}};
}

std::shared_ptr<BandedFrame> BandedFrames::open(const std::optional<std::string>& owner, Beam beam) {
    std::vector<std::shared_ptr<BandedFrame>> dropped;
    std::shared_ptr<BandedFrame> frame;
    {
        MutexLock lock(mutex_);
        // Frame numbers rise from 1, so `frames_.begin()` is always the oldest open frame.
        frame = std::make_shared<BandedFrame>(next_++, beam);
        if (owner) {
            // The key joins the client with the beam, so one client keeps one electron frame and
            // one ion frame open at a time.
            const std::string key = *owner + (beam == Beam::ion ? " ion" : " electron");
            auto [it, fresh] = owners_.try_emplace(key, frame->id());
            if (!fresh) {
                const std::uint64_t old = it->second;
                // The key is repointed to the new frame before the old one is dropped. This way
                // `drop_locked`'s sweep of `owners_` removes only entries naming the old number.
                it->second = frame->id();
                drop_locked(old, dropped);
            }
        }
        // The frame just added has the highest number, so trimming to kMaxOpenFrames drops only
        // older frames.
        frames_.emplace(frame->id(), frame);
        while (frames_.size() > kMaxOpenFrames) drop_locked(frames_.begin()->first, dropped);
    }
    // Superseding happens after the lock is released. A superseded frame's later `finish` reports
    // kBandSupersededText to its waiters.
    for (const std::shared_ptr<BandedFrame>& old : dropped) old->bands().supersede();
    return frame;
}

std::shared_ptr<BandedFrame> BandedFrames::find(std::uint64_t id) {
    MutexLock lock(mutex_);
    auto it = frames_.find(id);
    return it == frames_.end() ? nullptr : it->second;
}

void BandedFrames::close(std::uint64_t id) {
    std::shared_ptr<BandedFrame> closed;  // let go after the lock
    MutexLock lock(mutex_);
    auto it = frames_.find(id);
    // An unknown or already closed number is ignored, so closing twice is harmless.
    if (it == frames_.end()) return;
    closed = std::move(it->second);
    frames_.erase(it);
    // Any owner entry that still names this frame is removed, so the owner's next `open` starts a
    // fresh entry.
    std::erase_if(owners_, [&](const auto& o) { return o.second == id; });
}

std::size_t BandedFrames::size() const {
    MutexLock lock(mutex_);
    return frames_.size();
}

void BandedFrames::drop_locked(std::uint64_t id, std::vector<std::shared_ptr<BandedFrame>>& dropped) {
    auto it = frames_.find(id);
    if (it == frames_.end()) return;
    // Dropped frames are handed back to the caller, so their superseding and their release happen
    // outside the lock.
    dropped.push_back(std::move(it->second));
    frames_.erase(it);
    std::erase_if(owners_, [&](const auto& o) { return o.second == id; });
}

BandedFrames& banded_frames() {
    // A function-local static, constructed once on first use, even when threads reach it together.
    static BandedFrames frames;
    return frames;
}

}  // namespace korvel
