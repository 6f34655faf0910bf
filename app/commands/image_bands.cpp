#include "app/commands/image_bands.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/commands/runtime.hpp"
#include "core/base/mutex.hpp"
#include "core/imaging/bands.hpp"
#include "json/record.hpp"
#include "json/state.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace korvel {

namespace {

// Frames left open by callers that went away are dropped, oldest first, beyond this many.
constexpr std::size_t kMaxOpenFrames = 32;
constexpr const char* kSupersededText = "frame superseded by a newer one";
constexpr const char* kNoFrameText = "no such frame (superseded, finished or never started)";

// The rows a reply waits for beyond what its caller has: a 32nd of the frame for the first
// reply, a 16th for later ones (or the rest of the frame).
std::uint32_t rows_per_reply(std::uint32_t height, bool first) {
    return std::max<std::uint32_t>(1, height / (first ? 32u : 16u));
}

struct BandHeader {
    Beam beam = Beam::electron;
    bool done = false;
    bool exact = false;
    std::uint64_t frame = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double pixel_size = NAN;  // not finite: null
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    const StateView* state = nullptr;  // in the first reply only
};

std::string band_reply(const BandHeader& h, std::string_view pixels) {
    json::Value::Object members;
    members.push_back({"beam", json::to_tree(h.beam)});
    members.push_back({"done", json::Value(h.done)});
    members.push_back({"exact", json::Value(h.exact)});
    members.push_back({"frame", json::Value::unsigned_integer(h.frame)});
    members.push_back({"height", json::Value::unsigned_integer(h.height)});
    members.push_back(
        {"pixel_size", std::isfinite(h.pixel_size) ? json::Value::floating(h.pixel_size) : json::Value()});
    members.push_back({"rows", json::Value(json::Value::Array{json::Value::unsigned_integer(h.first),
                                                              json::Value::unsigned_integer(h.count)})});
    if (h.state != nullptr) members.push_back({"state", json::state_view_to_json_value(*h.state)});
    members.push_back({"width", json::Value::unsigned_integer(h.width)});
    const std::string header = json::to_compact(json::Value(std::move(members)));
    std::string reply;
    reply.reserve(4 + header.size() + pixels.size());
    const auto n = static_cast<std::uint32_t>(header.size());
    for (int shift = 0; shift < 32; shift += 8) reply.push_back(static_cast<char>((n >> shift) & 0xFFu));
    reply += header;
    reply.append(pixels);
    return reply;
}

// One frame in bands and the replies waiting for its rows.
class BandedFrame {
public:
    BandedFrame(std::uint64_t id, Beam beam) : id_(id), beam_(beam) {}

    std::uint64_t id() const { return id_; }
    FrameBands& bands() { return bands_; }

    // Answers `reply` once rows beyond the `have` its caller has are ready (at once when they are).
    void wait(ReplyChannel reply, std::uint32_t have, bool first) EXCLUDES(mutex_) {
        {
            MutexLock lock(mutex_);
            waiters_.push_back(Waiter{std::move(reply), have, first});
        }
        serve();
    }
    void finish(Result<GrabbedImage> result) EXCLUDES(mutex_) {
        {
            MutexLock lock(mutex_);
            if (result) {
                image_ = std::move(result).value();
            } else {
                error_ = bands_.superseded() ? std::string(kSupersededText) : result.error().text();
            }
        }
        serve();
    }
    // Answers every waiter whose rows are ready.
    void serve() EXCLUDES(mutex_);
    // Whether `rows` ready from the top would answer a waiter: the trace's threads look here
    // before they take the lock.
    bool answers(std::uint32_t rows) const { return rows >= wanted_.load(std::memory_order_relaxed); }

private:
    struct Waiter {
        ReplyChannel reply;
        std::uint32_t have = 0;
        bool first = false;
    };

    // The reply for `w` now, or none while its rows are not ready.
    std::optional<Reply> answer(const Waiter& w) REQUIRES(mutex_);
    Reply finished_rows(const Waiter& w) REQUIRES(mutex_);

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
    std::shared_ptr<BandedFrame> open(const std::optional<std::string>& owner, Beam beam) EXCLUDES(mutex_) {
        std::vector<std::shared_ptr<BandedFrame>> dropped;
        std::shared_ptr<BandedFrame> frame;
        {
            MutexLock lock(mutex_);
            frame = std::make_shared<BandedFrame>(next_++, beam);
            if (owner) {
                const std::string key = *owner + (beam == Beam::ion ? " ion" : " electron");
                auto [it, fresh] = owners_.try_emplace(key, frame->id());
                if (!fresh) {
                    drop_locked(it->second, dropped);
                    it->second = frame->id();
                }
            }
            frames_.emplace(frame->id(), frame);
            while (frames_.size() > kMaxOpenFrames) drop_locked(frames_.begin()->first, dropped);
        }
        for (const std::shared_ptr<BandedFrame>& old : dropped) old->bands().supersede();
        return frame;
    }
    std::shared_ptr<BandedFrame> find(std::uint64_t id) EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        auto it = frames_.find(id);
        return it == frames_.end() ? nullptr : it->second;
    }
    void close(std::uint64_t id) EXCLUDES(mutex_) {
        std::shared_ptr<BandedFrame> closed;  // let go after the lock
        MutexLock lock(mutex_);
        auto it = frames_.find(id);
        if (it == frames_.end()) return;
        closed = std::move(it->second);
        frames_.erase(it);
        std::erase_if(owners_, [&](const auto& o) { return o.second == id; });
    }
    std::size_t size() const EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        return frames_.size();
    }

private:
    void drop_locked(std::uint64_t id, std::vector<std::shared_ptr<BandedFrame>>& dropped) REQUIRES(mutex_) {
        auto it = frames_.find(id);
        if (it == frames_.end()) return;
        dropped.push_back(std::move(it->second));
        frames_.erase(it);
        std::erase_if(owners_, [&](const auto& o) { return o.second == id; });
    }

    mutable Mutex mutex_;
    std::uint64_t next_ GUARDED_BY(mutex_) = 1;
    std::map<std::uint64_t, std::shared_ptr<BandedFrame>> frames_ GUARDED_BY(mutex_);
    std::map<std::string, std::uint64_t> owners_ GUARDED_BY(mutex_);
};

BandedFrames& registry() {
    static BandedFrames frames;
    return frames;
}

void BandedFrame::serve() {
    std::vector<std::pair<ReplyChannel, Reply>> out;
    bool closed = false;
    {
        MutexLock lock(mutex_);
        for (auto it = waiters_.begin(); it != waiters_.end();) {
            std::optional<Reply> reply = answer(*it);
            if (!reply) {
                ++it;
                continue;
            }
            closed = closed || image_ || error_;
            out.emplace_back(std::move(it->reply), std::move(*reply));
            it = waiters_.erase(it);
        }
        std::uint32_t wanted = UINT32_MAX;
        const std::uint32_t height = bands_.height();
        for (const Waiter& w : waiters_)
            wanted = std::min(wanted, std::min(height, w.have + rows_per_reply(height, w.first)));
        wanted_.store(wanted, std::memory_order_relaxed);
    }
    // Closed before the callers hear: a caller that asks again at once finds it gone.
    if (closed) registry().close(id_);
    for (auto& [channel, reply] : out) channel.send(std::move(reply));
}

std::optional<Reply> BandedFrame::answer(const Waiter& w) {
    if (error_) return Reply::error(*error_);
    if (image_) return finished_rows(w);
    const std::uint32_t height = bands_.height();
    const std::uint32_t ready = bands_.rows_ready();
    if (height == 0 || ready <= w.have || ready < std::min(height, w.have + rows_per_reply(height, w.first)))
        return std::nullopt;
    const std::optional<StateView> state = w.first ? bands_.state() : std::nullopt;
    BandHeader h;
    h.beam = beam_;
    h.frame = id_;
    h.width = bands_.width();
    h.height = height;
    h.first = w.have;
    h.count = ready - w.have;
    h.state = state ? &*state : nullptr;
    return Reply::bytes(band_reply(h, bands_.copy_rows(w.have, ready - w.have)));
}

Reply BandedFrame::finished_rows(const Waiter& w) {
    const GrabbedImage& image = *image_;
    const std::size_t width = image.width;
    // The provisional rows the caller has: the finished rows start at the first that differs,
    // and end at the bottom unless the caller has every row (then after the last that differs).
    const bool same_size = bands_.width() == image.width && bands_.height() == image.height;
    const std::uint32_t have = same_size ? std::min(w.have, bands_.rows_ready()) : 0;
    const std::string had = bands_.copy_rows(0, have);
    const auto differs = [&](std::uint32_t row) {
        return std::memcmp(had.data() + row * width, image.pixels.data() + row * width, width) != 0;
    };
    std::uint32_t first = 0;
    while (first < have && !differs(first)) ++first;
    std::uint32_t end = image.height;
    if (have == image.height) {
        while (end > first && !differs(end - 1)) --end;
    }
    BandHeader h;
    h.beam = image.beam;
    h.done = true;
    h.exact = true;
    h.frame = id_;
    h.width = image.width;
    h.height = image.height;
    h.pixel_size = image.pixel_size;
    h.first = first;
    h.count = end - first;
    h.state = w.first ? &image.state : nullptr;
    const auto* rows = reinterpret_cast<const char*>(image.pixels.data()) + std::size_t{first} * width;
    return Reply::bytes(band_reply(h, std::string_view(rows, std::size_t{h.count} * width)));
}

void render_frame(const Shared& shared, const ImageRequest& request, BandedFrame& frame) {
    if (frame.bands().superseded()) {
        frame.finish(CoreError::refused(kSupersededText));
        return;
    }
    frame.finish(shared.gateway->grab_image_in_bands(request, frame.bands()));
}

// Whether a grab_image call asks for bands; a "bands" member that is no boolean is the command's
// own argument error.
bool asks_for_bands(const Args& args) {
    if (!args.given("bands")) return false;
    Result<bool, CommandError> bands = args.get<bool>("bands");
    return bands && bands.value();
}

// The frame a grab_bands call names and the rows its caller has.
Result<std::pair<std::shared_ptr<BandedFrame>, std::uint32_t>, CommandError> named_frame(const Args& args) {
    KORVEL_ASSIGN_OR_RETURN(const auto id, args.get<std::uint64_t>("frame"));
    KORVEL_ASSIGN_OR_RETURN(const auto rows, args.get<std::uint32_t>("rows"));
    std::shared_ptr<BandedFrame> frame = registry().find(id);
    if (!frame) return CommandError(kNoFrameText);
    return std::make_pair(std::move(frame), rows);
}

// A channel whose reply lands in `promise`.
ReplyChannel channel_into(const std::shared_ptr<std::promise<Reply>>& promise) {
    return ReplyChannel([promise](Reply r) { promise->set_value(std::move(r)); });
}

}  // namespace

bool dispatch_in_bands(const Shared& shared, PageCall& call, ReplyChannel& reply,
                       const RenderClient& client) {
    const std::string_view name = call.entry().name;
    if (name != "grab_image" && name != "grab_bands") return false;
    Result<Args*, CommandError> args = call.args();
    if (!args) return false;  // the command refuses them
    if (name == "grab_bands") {
        auto named = named_frame(*args.value());
        if (!named) {
            reply.send(Reply::error(named.error().text()));
        } else {
            named.value().first->wait(std::move(reply), named.value().second, false);
        }
        return true;
    }
    if (!asks_for_bands(*args.value())) return false;
    Result<ImageRequest, CommandError> request = image_request_of(*args.value());
    if (!request) {
        reply.send(Reply::error(request.error().text()));
        return true;
    }
    std::shared_ptr<BandedFrame> frame = registry().open(client.key, request.value().beam);
    std::weak_ptr<BandedFrame> weak = frame;
    frame->bands().set_listener([weak](std::uint32_t rows) {
        const std::shared_ptr<BandedFrame> f = weak.lock();
        if (f && f->answers(rows)) f->serve();
    });
    frame->wait(std::move(reply), 0, true);
    Runtime::instance().spawn_render(
        client, [shared, request = request.value(), frame] { render_frame(shared, request, *frame); });
    return true;
}

Result<Reply, CommandError> grab_image_in_bands(const Shared& shared, const Args& args) {
    KORVEL_ASSIGN_OR_RETURN(const auto request, image_request_of(args));
    // Not superseded by anyone's later frame: it answers once, whole.
    std::shared_ptr<BandedFrame> frame = registry().open(std::nullopt, request.beam);
    render_frame(shared, request, *frame);
    auto promise = std::make_shared<std::promise<Reply>>();
    std::future<Reply> future = promise->get_future();
    frame->wait(channel_into(promise), 0, true);
    return future.get();
}

Result<Reply, CommandError> grab_bands(const Shared&, const Args& args) {
    KORVEL_ASSIGN_OR_RETURN(auto named, named_frame(args));
    auto promise = std::make_shared<std::promise<Reply>>();
    std::future<Reply> future = promise->get_future();
    named.first->wait(channel_into(promise), named.second, false);
    return future.get();
}

std::size_t banded_frames_open() { return registry().size(); }

}  // namespace korvel
