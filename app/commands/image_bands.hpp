#pragma once
// A live frame in bands: `grab_image` with "bands": true answers as soon as the frame's first rows
// are traced, and `grab_bands` then answers each time more rows are ready, until the finished
// frame; each answer is one reply of its own, so the window's scheme and plain HTTP carry them
// alike and nothing is streamed.
//
// Each reply (a band reply) is laid out as the image reply: the header length N (unsigned 32-bit,
// little-endian), N bytes of compact JSON with its members in ascending byte order
//   {beam, done, exact, frame, height, pixel_size, rows: [first, count], state, width}
// then count x width grey levels, rows first to first + count - 1. "frame" names the frame for
// `grab_bands`; "state" (the state the frame was taken in) is in the first reply only;
// "pixel_size" is null until the finished frame. Rows with "exact": false are provisional (before
// the probe blur reaches them); the reply with "done": true carries the finished frame's rows
// from the first that differs from what the caller has, so that the caller's frame is then
// exactly the one `grab_image` without bands gives. A frame whose trace is kept (nothing the
// trace reads changed), or one the GPU draws, comes whole in the first reply.
//
// `grab_bands` takes {frame, rows}: rows is how many provisional rows the caller has from the
// top. A frame is superseded when the same client (its credential and connection, and the beam)
// asks for a new one: its trace stops, and its waiting replies get an error.

#include <cstdint>

#include "app/commands/commands.hpp"

namespace korvel {

// Takes `call` when it is a banded grab_image or a grab_bands: returns true and answers `reply`
// when its rows are ready (from the thread that made them). Otherwise returns false and leaves
// both untouched.
bool dispatch_in_bands(const Shared& shared, PageCall& call, ReplyChannel& reply, const RenderClient& client);

// The bodies of both commands for a caller that runs them where it stands: the banded grab
// renders here and answers with the whole frame as one band reply; grab_bands waits here.
Result<Reply, CommandError> grab_image_in_bands(const Shared& shared, const Args& args);
Result<Reply, CommandError> grab_bands(const Shared& shared, const Args& args);

// How many banded frames wait for their callers (superseded, finished and read ones are gone).
std::size_t banded_frames_open();

}  // namespace korvel
