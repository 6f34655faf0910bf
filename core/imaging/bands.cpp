/*
 * Collects a frame's provisional grey levels, one byte per pixel, as trace threads finish rows in
 * any order, and tells a listener how many rows from the top are complete. `begin` must size the
 * buffer before any `row` or `row_done`. Each writer fills a row through `row` and then calls
 * `row_done`, which moves the ready count past the unbroken run of finished rows. `copy_rows`
 * reads only rows below that count. `ProvisionalRows` shades and finishes each traced row into the
 * buffer, then marks it done.
 */
#include "core/imaging/bands.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "core/imaging/finish.hpp"
#include "core/imaging/shading.hpp"

namespace korvel {

void FrameBands::begin(std::uint32_t width, std::uint32_t height) {
    MutexLock lock(mutex_);
    width_ = width;
    height_ = height;
    ready_ = 0;
    done_.assign(height, 0);
    // One byte per pixel, so a row's stride is its width.
    row_bytes_ = width;
    pixels_.assign(std::size_t{width} * height, 0);
}

std::span<std::uint8_t> FrameBands::row(std::size_t row) {
    // Row r starts at byte r times width: with width 640, row 3 covers bytes 1920 to 2559.
    return std::span<std::uint8_t>(pixels_).subspan(row * row_bytes_, row_bytes_);
}

void FrameBands::row_done(std::size_t row) {
    Listener listener;
    std::uint32_t ready = 0;
    {
        MutexLock lock(mutex_);
        // `at` throws std::out_of_range for a row at or past the height.
        done_.at(row) = 1;
        const std::uint32_t before = ready_;
        while (ready_ < height_ && done_[ready_]) ++ready_;
        // Nothing is reported unless the ready count moved. With done flags {1,0,1,0} and ready at
        // 1, finishing row 1 moves ready to 3 and the listener gets 3. Finishing row 3 first would
        // leave ready at 1 and report nothing.
        if (ready_ == before || !listener_) return;
        // Copied so the call below runs after the lock is released.
        listener = listener_;
        ready = ready_;
    }
    listener(ready);
}

void FrameBands::set_listener(Listener listener) {
    MutexLock lock(mutex_);
    listener_ = std::move(listener);
}

void FrameBands::set_state(StateView state) {
    MutexLock lock(mutex_);
    state_ = std::move(state);
}

std::optional<StateView> FrameBands::state() const {
    MutexLock lock(mutex_);
    return state_;
}

std::uint32_t FrameBands::width() const {
    MutexLock lock(mutex_);
    return width_;
}

std::uint32_t FrameBands::height() const {
    MutexLock lock(mutex_);
    return height_;
}

std::uint32_t FrameBands::rows_ready() const {
    MutexLock lock(mutex_);
    return ready_;
}

std::string FrameBands::copy_rows(std::uint32_t first, std::uint32_t count) const {
    {
        MutexLock lock(mutex_);
        // The sum is widened to size_t so first + count cannot wrap in 32 bits.
        if (std::size_t{first} + count > ready_) throw std::out_of_range("rows of a frame not yet ready");
    }
    // Read outside the lock: rows below the ready count are no longer written.
    const auto* from = pixels_.data() + std::size_t{first} * row_bytes_;
    return std::string(reinterpret_cast<const char*>(from), std::size_t{count} * row_bytes_);
}

void ProvisionalRows::row_traced(std::size_t row, std::span<const PrecursorHit> hits) {
    const std::size_t width = static_cast<std::size_t>(map_.width);
    std::vector<double> shaded(width);
    shade_row_cpu(setup_, cure_fields_, map_, row, hits, shaded);
    // As the blur's first pass leaves the signal, then finished as the frame's pixels are.
    std::vector<float> signal(width);
    for (std::size_t x = 0; x < width; ++x) {
        const std::size_t i = row * width + x;
        // Misses give 0, as in the blur's first pass. Hits take the gain.
        signal[x] = map_.hit[i] ? static_cast<float>(shaded[x] * setup_.signal_scale) : 0.0f;
    }
    // The row's first pixel index in the frame is passed along with the frame number.
    finish_run(row * width, signal, bands_.row(row), setup_, frame_);
    // Marked only after `finish_run` has written the row, so a reader never sees it half filled.
    bands_.row_done(row);
}

}  // namespace korvel
