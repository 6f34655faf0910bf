/*
 * Builds band replies and routes banded grab_image and grab_bands calls to shared BandedFrame
 * objects. dispatch_in_bands opens a frame under the client's key and beam, and installs a
 * listener that serves the frame's waiters as rows come in. It then registers the caller's reply
 * as the first waiter and queues the render in the client's render turn. grab_image_in_bands and
 * grab_bands take the same path but wait on the calling thread through a promise. Each waiter
 * turns a BandAnswer into a Reply: an error text when there is no piece, otherwise the bytes of
 * band_reply.
 */
#include "app/commands/image_bands.hpp"

#include <cmath>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/commands/band_frames.hpp"
#include "app/commands/runtime.hpp"
#include "json/record.hpp"
#include "json/state.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace korvel {

namespace {

// The error text a grab_bands call gets when the registry holds no frame under the id it names.
constexpr const char* kNoFrameText = "no such frame (superseded, finished or never started)";

// Members are pushed in ascending name order. The reply is a 4-byte little-endian header length,
// then the compact JSON header, then the piece's pixel bytes unchanged.
std::string band_reply(const BandPiece& p) {
    json::Value::Object members;
    members.push_back({"beam", json::to_tree(p.beam)});
    members.push_back({"done", json::Value(p.done)});
    members.push_back({"exact", json::Value(p.exact)});
    members.push_back({"frame", json::Value::unsigned_integer(p.frame)});
    members.push_back({"height", json::Value::unsigned_integer(p.height)});
    // A non-finite pixel size becomes JSON null through the default Value.
    members.push_back(
        {"pixel_size", std::isfinite(p.pixel_size) ? json::Value::floating(p.pixel_size) : json::Value()});
    members.push_back({"rows", json::Value(json::Value::Array{json::Value::unsigned_integer(p.first),
                                                              json::Value::unsigned_integer(p.count)})});
    // "state" is present only when the piece carries one.
    if (p.state) members.push_back({"state", json::state_view_to_json_value(*p.state)});
    members.push_back({"width", json::Value::unsigned_integer(p.width)});
    const std::string header = json::to_compact(json::Value(std::move(members)));
    std::string reply;
    reply.reserve(4 + header.size() + p.pixels.size());
    const auto n = static_cast<std::uint32_t>(header.size());
    // Lowest byte first: a 300-byte header gives the bytes 0x2C 0x01 0x00 0x00.
    for (int shift = 0; shift < 32; shift += 8) reply.push_back(static_cast<char>((n >> shift) & 0xFFu));
    reply += header;
    reply += p.pixels;
    return reply;
}

// A BandAnswer without a piece carries its error text instead.
Reply reply_of(BandAnswer answer) {
    if (!answer.piece) return Reply::error(std::move(answer.error));
    return Reply::bytes(band_reply(*answer.piece));
}

// The reply goes to `reply` (move-only, so held by a shared pointer for the waiter).
BandWaiter waiter_into(ReplyChannel reply) {
    auto channel = std::make_shared<ReplyChannel>(std::move(reply));
    return [channel](BandAnswer answer) { channel->send(reply_of(std::move(answer))); };
}

// The reply lands in `promise`.
BandWaiter waiter_into(const std::shared_ptr<std::promise<Reply>>& promise) {
    // Fulfils the promise whose future the calling thread blocks on in grab_image_in_bands or
    // grab_bands.
    return [promise](BandAnswer answer) { promise->set_value(reply_of(std::move(answer))); };
}

// Checks for supersession before calling the gateway, so a frame replaced while its render waited
// in the queue ends with a refusal and no trace. Otherwise it finishes with whatever the gateway's
// banded grab returns.
void render_frame(const Shared& shared, const ImageRequest& request, BandedFrame& frame) {
    if (frame.bands().superseded()) {
        frame.finish(CoreError::refused(kBandSupersededText));
        return;
    }
    frame.finish(shared.gateway->grab_image_in_bands(request, frame.bands()));
}

// Whether a grab_image call asks for bands; a "bands" member that is no boolean is the command's
// own argument error.
bool asks_for_bands(const Args& args) {
    if (!args.given("bands")) return false;
    // A "bands" member that is not a boolean yields false here, so dispatch_in_bands declines the
    // call and the command itself reports the argument error.
    Result<bool, CommandError> bands = args.get<bool>("bands");
    return bands && bands.value();
}

// The frame a grab_bands call names and the rows its caller has.
Result<std::pair<std::shared_ptr<BandedFrame>, std::uint32_t>, CommandError> named_frame(const Args& args) {
    // A missing or mistyped "frame" or "rows" returns the CommandError at once.
    KORVEL_ASSIGN_OR_RETURN(const auto id, args.get<std::uint64_t>("frame"));
    KORVEL_ASSIGN_OR_RETURN(const auto rows, args.get<std::uint32_t>("rows"));
    // Null when the frame was superseded, already finished and read, or never opened.
    std::shared_ptr<BandedFrame> frame = banded_frames().find(id);
    if (!frame) return CommandError(kNoFrameText);
    return std::make_pair(std::move(frame), rows);
}

}  // namespace

bool dispatch_in_bands(const Shared& shared, PageCall& call, ReplyChannel& reply,
                       const RenderClient& client) {
    const std::string_view name = call.entry().name;
    if (name != "grab_image" && name != "grab_bands") return false;
    Result<Args*, CommandError> args = call.args();
    // Declines the call so that the command's own argument handling answers it.
    if (!args) return false;  // the command refuses them
    if (name == "grab_bands") {
        auto named = named_frame(*args.value());
        if (!named) {
            reply.send(Reply::error(named.error().text()));
        } else {
            // Hands over the caller's row count with false, where a new frame's first waiter
            // passes 0 and true.
            named.value().first->wait(waiter_into(std::move(reply)), named.value().second, false);
        }
        // Always taken: the reply has either been answered or handed to the frame.
        return true;
    }
    // A grab_image without "bands": true goes the ordinary way.
    if (!asks_for_bands(*args.value())) return false;
    Result<ImageRequest, CommandError> request = image_request_of(*args.value());
    if (!request) {
        reply.send(Reply::error(request.error().text()));
        return true;
    }
    // Opening under the client's key and beam is what supersedes that client's earlier frame.
    std::shared_ptr<BandedFrame> frame = banded_frames().open(client.key, request.value().beam);
    // The listener lives in the frame's own bands, so a strong pointer there would keep the frame
    // alive through itself; the weak one lets it go once everyone else drops it.
    std::weak_ptr<BandedFrame> weak = frame;
    frame->bands().set_listener([weak](std::uint32_t rows) {
        const std::shared_ptr<BandedFrame> f = weak.lock();
        // Serves the waiters only when the newly ready row count answers them.
        if (f && f->answers(rows)) f->serve();
    });
    // The waiter is registered before the render is queued, so the first rows traced always find
    // someone to answer.
    frame->wait(waiter_into(std::move(reply)), 0, true);
    // The lambda holds the frame by shared pointer, keeping it alive until the render finishes
    // even if the registry drops it.
    Runtime::instance().spawn_render(
        client, [shared, request = request.value(), frame] { render_frame(shared, request, *frame); });
    return true;
}

Result<Reply, CommandError> grab_image_in_bands(const Shared& shared, const Args& args) {
    KORVEL_ASSIGN_OR_RETURN(const auto request, image_request_of(args));
    // Not superseded by anyone's later frame: it answers once, whole.
    std::shared_ptr<BandedFrame> frame = banded_frames().open(std::nullopt, request.beam);
    // Renders on this thread before waiting, so the frame is finished by the time the waiter is
    // added and it answers at once with the whole frame.
    render_frame(shared, request, *frame);
    auto promise = std::make_shared<std::promise<Reply>>();
    std::future<Reply> future = promise->get_future();
    frame->wait(waiter_into(promise), 0, true);
    // Blocks until the waiter sets the promise.
    return future.get();
}

Result<Reply, CommandError> grab_bands(const Shared&, const Args& args) {
    KORVEL_ASSIGN_OR_RETURN(auto named, named_frame(args));
    auto promise = std::make_shared<std::promise<Reply>>();
    std::future<Reply> future = promise->get_future();
    // Blocks this thread until the frame has rows beyond the caller's count, or ends.
    named.first->wait(waiter_into(promise), named.second, false);
    return future.get();
}

std::size_t banded_frames_open() { return banded_frames().size(); }

}  // namespace korvel
