#pragma once
// The frames in bands under way and the callers waiting for their rows (image_bands.hpp says
// what a band reply carries and when one is sent). The replies' bytes are written elsewhere:
// here a waiting caller gets its rows as a `BandPiece`, or an error text.

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/mutex.hpp"
#include "core/base/result.hpp"
#include "core/imaging/bands.hpp"
#include "core/imaging/request.hpp"
#include "core/model/operation.hpp"

namespace korvel {

// One reply's rows: rows [first, first + count) of a frame, with what its header says.
struct BandPiece {
    Beam beam = Beam::electron;
    bool done = false;
    bool exact = false;
    std::uint64_t frame = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double pixel_size = NAN;  // the finished frame's; not finite before
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    std::optional<StateView> state;  // in the first reply only
    std::string pixels;
};

// A waiting caller's answer: its rows, or the error text.
struct BandAnswer {
    std::optional<BandPiece> piece;
    std::string error;
};
using BandWaiter = std::function<void(BandAnswer)>;

inline constexpr const char* kBandSupersededText = "frame superseded by a newer one";

// One frame in bands and the callers waiting for its rows.
class BandedFrame {
public:
    BandedFrame(std::uint64_t id, Beam beam) : id_(id), beam_(beam) {}
    BandedFrame(const BandedFrame&) = delete;
    BandedFrame& operator=(const BandedFrame&) = delete;

    std::uint64_t id() const { return id_; }
    FrameBands& bands() { return bands_; }

    // Answers `waiter` once rows beyond the `have` its caller has are ready (at once when they
    // are); `first`: the frame's first reply (it carries the state and waits for fewer rows).
    void wait(BandWaiter waiter, std::uint32_t have, bool first) EXCLUDES(mutex_);
    // The render's result: the finished frame, or why there is none.
    void finish(Result<GrabbedImage> result) EXCLUDES(mutex_);
    // Answers every waiter whose rows are ready; a finished frame's last answer closes it.
    void serve() EXCLUDES(mutex_);
    // Whether `rows` ready from the top would answer a waiter: the trace's threads look here
    // before they take the lock.
    bool answers(std::uint32_t rows) const { return rows >= wanted_.load(std::memory_order_relaxed); }

private:
    struct Waiter {
        BandWaiter answer;
        std::uint32_t have = 0;
        bool first = false;
    };

    // The answer for `w` now, or none while its rows are not ready.
    std::optional<BandAnswer> answer(const Waiter& w) REQUIRES(mutex_);
    BandAnswer finished_rows(const Waiter& w) REQUIRES(mutex_);

    const std::uint64_t id_;
    const Beam beam_;
    FrameBands bands_;
    Mutex mutex_;
    std::vector<Waiter> waiters_ GUARDED_BY(mutex_);
    std::optional<GrabbedImage> image_ GUARDED_BY(mutex_);
    std::optional<std::string> error_ GUARDED_BY(mutex_);
    // The fewest rows ready that answer a waiter (none waiting: more than any frame has).
    std::atomic<std::uint32_t> wanted_{UINT32_MAX};
};

// The open frames, by number, and the frame each client has open per beam.
class BandedFrames {
public:
    // A new frame; `owner` (a client) supersedes its frame of the same beam still open. None:
    // a frame nobody supersedes.
    std::shared_ptr<BandedFrame> open(const std::optional<std::string>& owner, Beam beam) EXCLUDES(mutex_);
    std::shared_ptr<BandedFrame> find(std::uint64_t id) EXCLUDES(mutex_);
    void close(std::uint64_t id) EXCLUDES(mutex_);
    std::size_t size() const EXCLUDES(mutex_);

private:
    void drop_locked(std::uint64_t id, std::vector<std::shared_ptr<BandedFrame>>& dropped) REQUIRES(mutex_);

    mutable Mutex mutex_;
    std::uint64_t next_ GUARDED_BY(mutex_) = 1;
    std::map<std::uint64_t, std::shared_ptr<BandedFrame>> frames_ GUARDED_BY(mutex_);
    std::map<std::string, std::uint64_t> owners_ GUARDED_BY(mutex_);
};

// The process's open frames.
BandedFrames& banded_frames();

}  // namespace korvel
