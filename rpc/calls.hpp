#pragma once
// The 21 methods of korvel.v1.Microscope, in one table (path, request and handler, whether it
// only reads, whether it renders), and the path of one call through them: route the request
// path, decode and check the request (on the serving thread), then run the operation and encode
// the reply (on the blocking pool). A new method is one name below and one row of the table.

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/gateway/gateway.hpp"
#include "core/model/operation.hpp"
#include "rpc/status.hpp"

namespace korvel::rpc {

enum class Method : std::uint8_t {
    GetState,
    MoveStage,
    StopStage,
    LinkZ,
    SetPretilt,
    SetBeam,
    RunAutoFunction,
    GetPresets,
    StartPatterning,
    StopPatterning,
    SetSamples,
    SetMachine,
    System,
    FastForward,
    SetGas,
    SputterCoat,
    Needle,
    NeedleMove,
    SetFocus,
    SetFieldWidth,
    GrabImage,
};

inline constexpr std::size_t kMethodCount = 21;

// "/korvel.v1.Microscope/GetState" and so on, in method order.
std::string_view method_path(Method method);

// The method a request path names: the part before any "?" must equal one of the 21 paths
// exactly (case-sensitive, nothing added or missing).
std::optional<Method> route(std::string_view path);

// Whether a method only reads (the state, an image, the presets), which is all a viewer may
// call; every other method changes the simulator.
bool only_reads(Method method);

// Whether a method renders (GrabImage, RunAutoFunction): it can hold a worker for seconds and
// use every core meanwhile.
bool renders(Method method);

// Requests longer than this are refused before any byte is decoded.
inline constexpr std::size_t kMaxRequestBytes = 4 * 1024 * 1024;
// The exception: the Session calls that carry a recording (Restore, TrainingDebrief) take one of
// a million entries and more, as the program itself writes them.
inline constexpr std::size_t kMaxRecordingRequestBytes = 512u * 1024 * 1024;

// The OUT_OF_RANGE status of a request of `length` bytes above `limit`.
Status request_too_large(std::size_t length, std::size_t limit = kMaxRequestBytes);

// What a decoded and checked request asks of the gateway.
struct Prepared {
    enum class Reply : std::uint8_t { state, image, presets };
    Reply reply = Reply::state;
    Operation operation;         // state and image replies
    Beam beam = Beam::electron;  // presets reply
};

// Decodes the request bytes of `method` and runs the method's checks. A request that does not
// decode answers INTERNAL with the decoder's text; a refused one INVALID_ARGUMENT.
Result<Prepared, Status> prepare(Method method, std::string_view request);

// What a method does once its request is read: its work against the gateway, on the pool,
// which answers with the encoded reply or the refusal. `gone` says whether the client has gone;
// `locale` is the caller's, in which the reply's texts are written.
using MethodWork =
    std::function<Result<std::string, Status>(Gateway& gateway, const CallerGone& gone, Locale locale)>;

// One unary method of either service, as the service serves it: its full request path; how it
// starts, on the thread that serves the call, from the request's bytes (the work to queue, or
// the refusal to answer at once); whether it only reads (a viewer may call it); whether it
// renders (its work then waits in the renders' lane).
struct ServiceMethod {
    std::string path;
    std::function<Result<MethodWork, Status>(std::string request)> start;
    bool only_reads = false;
    bool renders = false;
    std::size_t max_request_bytes = kMaxRequestBytes;
};

// korvel.v1.Microscope's 21 as rows of that table: each decodes and checks its request as it
// starts, and runs its operation as its work.
std::vector<ServiceMethod> microscope_methods();

// Runs a prepared call against the gateway and encodes its reply message. Blocks while the
// gateway works: call it on the blocking pool. `gone` says whether the client has gone (its
// deadline passed, the call cancelled), so that a long search can stop.
Result<std::string, Status> execute(Gateway& gateway, Prepared prepared, const CallerGone& gone = {},
                                    Locale locale = Locale::zh_CN);

// Runs `job` (which returns Result<std::string, Status>) so that nothing it throws escapes: an
// exception becomes INTERNAL with a text naming the task.
template <class Job>
Result<std::string, Status> run_guarded(std::uint64_t task_id, Job&& job) {
    try {
        return job();
    } catch (const std::exception& e) {
        return internal_error("task " + std::to_string(task_id) + " panicked with message " + e.what());
    } catch (...) {
        return internal_error("task " + std::to_string(task_id) + " panicked");
    }
}

}  // namespace korvel::rpc
