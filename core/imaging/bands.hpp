#pragma once
// A frame's rows handed out while the processor's renderer is still at work, top to bottom, for
// a caller that shows a new frame as its scan would build it. The rows come first provisional:
// traced and shaded, finished with the frame's own noise and levels but before the probe blur
// (whose reach below a row is not yet traced). The finished frame, exactly the one a render
// without bands gives, is the renderer's result as usual; it replaces the provisional rows.
//
// A render that keeps its trace (nothing the trace reads changed) hands out no provisional rows:
// its frame comes whole and at once. The GPU renderer hands out none either.
//
// A caller that no longer wants the frame supersedes it: the trace then skips its remaining
// rows, lets its workers go and ends with `RenderSuperseded`, keeping nothing of it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/mutex.hpp"
#include "core/imaging/scan_setup.hpp"
#include "core/imaging/trace.hpp"
#include "core/instrument/gis.hpp"
#include "core/state/view.hpp"

namespace korvel {

class FrameBands {
public:
    // Called, without any lock held, each time the rows ready from the top grow.
    using Listener = std::function<void(std::uint32_t rows)>;

    FrameBands() = default;
    FrameBands(const FrameBands&) = delete;
    FrameBands& operator=(const FrameBands&) = delete;

    // ---- The renderer's side ----
    // Sizes the provisional rows before the trace starts; every row not ready.
    void begin(std::uint32_t width, std::uint32_t height) EXCLUDES(mutex_);
    // Where row `row`'s provisional grey levels go (width bytes), written by one thread.
    std::span<std::uint8_t> row(std::size_t row);
    // Row `row` is written; the rows ready from the top grow when it closes a gap.
    void row_done(std::size_t row) EXCLUDES(mutex_);
    bool superseded() const { return superseded_.load(std::memory_order_relaxed); }
    // The state the frame is taken in, set before it renders.
    void set_state(StateView state) EXCLUDES(mutex_);

    // ---- The caller's side ----
    // The trace stops at its next row; the render ends with `RenderSuperseded`.
    void supersede() { superseded_.store(true, std::memory_order_relaxed); }
    void set_listener(Listener listener) EXCLUDES(mutex_);
    std::uint32_t width() const EXCLUDES(mutex_);
    std::uint32_t height() const EXCLUDES(mutex_);
    // How many rows from the top are ready.
    std::uint32_t rows_ready() const EXCLUDES(mutex_);
    std::optional<StateView> state() const EXCLUDES(mutex_);
    // The provisional grey levels of rows [first, first + count), all of them ready.
    std::string copy_rows(std::uint32_t first, std::uint32_t count) const EXCLUDES(mutex_);

private:
    mutable Mutex mutex_;
    std::uint32_t width_ GUARDED_BY(mutex_) = 0;
    std::uint32_t height_ GUARDED_BY(mutex_) = 0;
    std::uint32_t ready_ GUARDED_BY(mutex_) = 0;
    std::vector<std::uint8_t> done_ GUARDED_BY(mutex_);
    Listener listener_ GUARDED_BY(mutex_);
    std::optional<StateView> state_ GUARDED_BY(mutex_);
    // Written row by row by the trace's threads, each row by one; a row is read only once
    // `ready_` (under the lock) has passed it.
    std::vector<std::uint8_t> pixels_;
    std::size_t row_bytes_ = 0;
    std::atomic<bool> superseded_{false};
};

// The trace's progress as `FrameBands` sees it: stopped when superseded, and each traced row
// shaded and finished into the provisional rows.
class ProvisionalRows final : public TraceProgress {
public:
    ProvisionalRows(FrameBands& bands, const ScanSetup& setup, const std::vector<CureField>& cure_fields,
                    const TraceMap& map, std::uint64_t frame)
        : bands_(bands), setup_(setup), cure_fields_(cure_fields), map_(map), frame_(frame) {}

    bool stopped() const override { return bands_.superseded(); }
    void row_traced(std::size_t row, std::span<const PrecursorHit> hits) override;

private:
    FrameBands& bands_;
    const ScanSetup& setup_;
    const std::vector<CureField>& cure_fields_;
    const TraceMap& map_;
    std::uint64_t frame_;
};

}  // namespace korvel
