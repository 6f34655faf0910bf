// Load tool for the remote-control service: many concurrent clients, half of them grabbing
// 768 x 512 images, the other half polling GetState. Prints, for each client count, the calls
// answered per second and GetState's median and 99th-percentile latency.
//
//   load_grpc [--address HOST:PORT] [--seconds S] [--clients 1,8,32,64]
//
// Without --address it starts the service in this process the way the desktop program does
// (same gateway set-up, same blocking executor) on a free loopback port.
//
// Each image client changes its beam's field width slightly before every grab, as a focus or
// zoom sweep would, so that frames are rendered rather than served from the frame cache.

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/remote_control.hpp"
#include "core/gateway/gateway.hpp"
#include "rpc/service.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Writes v as a base-128 varint, low seven bits first, with the high bit set on every byte but the
// last; for example, 300 becomes 0xAC then 0x02.
void put_varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out += static_cast<char>((v & 0x7F) | 0x80);
        v >>= 7;
    }
    out += static_cast<char>(v);
}

// Writes a field with wire type 1 (64-bit fixed): the key (field << 3) | 1, which is 17 for field
// 2, then the double's eight bytes copied as they lie in memory.
void put_double(std::string& out, std::uint32_t field, double v) {
    put_varint(out, (field << 3) | 1);
    char bytes[8];
    std::memcpy(bytes, &v, 8);
    out.append(bytes, 8);
}

// Writes a field with wire type 0: the key field << 3 (8 for field 1), then the value as a varint.
void put_uint(std::string& out, std::uint32_t field, std::uint64_t v) {
    put_varint(out, field << 3);
    put_varint(out, v);
}

// Wraps hand-built request bytes in a single slice, so the generic stub can send them without any
// generated message class.
grpc::ByteBuffer buffer_of(const std::string& bytes) {
    grpc::Slice slice(bytes);
    return grpc::ByteBuffer(&slice, 1);
}

class Client {
public:
    // Each Client owns its own channel and stub, and raises the receive limit to 64 MiB, above
    // gRPC's default of 4 MiB, so that image replies are not refused.
    explicit Client(const std::string& address) {
        grpc::ChannelArguments args;
        // One connection per client, as separate programs would have.
        args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
        args.SetMaxReceiveMessageSize(64 * 1024 * 1024);
        channel_ = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
        stub_ = std::make_unique<grpc::GenericStub>(channel_);
    }

    // Blocks until the call ends; returns whether it succeeded.
    bool call(const std::string& method, const std::string& request) {
        // Starts the generic unary call and waits on a promise that the completion callback fills.
        // This makes the call blocking and keeps context, in and out alive until the call ends.
        // Each call gets a deadline of 120 s.
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
        grpc::ByteBuffer in = buffer_of(request);
        grpc::ByteBuffer out;
        std::promise<grpc::Status> done;
        stub_->UnaryCall(&context, method, grpc::StubOptions(), &in, &out,
                         [&done](grpc::Status s) { done.set_value(std::move(s)); });
        const grpc::Status status = done.get_future().get();
        // Every failure is counted by the caller. Only the first five failures are printed, across
        // all clients and rounds, with each message cut to 200 characters.
        if (!status.ok()) {
            std::lock_guard lock(error_mutex);
            if (errors_shown++ < 5) {
                std::fprintf(stderr, "%s failed: %d %s\n", method.c_str(),
                             static_cast<int>(status.error_code()),
                             status.error_message().substr(0, 200).c_str());
            }
        }
        return status.ok();
    }

    // These are shared by every Client and never reset, so the limit of five printed errors covers
    // the whole run.
    static inline std::mutex error_mutex;
    static inline int errors_shown = 0;

private:
    std::shared_ptr<grpc::Channel> channel_;
    std::unique_ptr<grpc::GenericStub> stub_;
};

// These are full method paths for the generic stub. The request bodies below are built field by
// field with put_uint and put_double.
const std::string kGetState = "/korvel.v1.Microscope/GetState";
const std::string kGrabImage = "/korvel.v1.Microscope/GrabImage";
const std::string kSetFieldWidth = "/korvel.v1.Microscope/SetFieldWidth";

// Holds the totals of one round, merged from every client thread. Only GetState clients add to
// state_ms.
struct Round {
    std::vector<double> state_ms;  // GetState latencies
    std::uint64_t calls = 0;       // answered OK
    std::uint64_t images = 0;
    std::uint64_t failed = 0;
    double seconds = 0.0;
};

// Clients with index below clients / 2 grab images and the rest poll GetState. With one client,
// grabbers is 0, so that single client only polls. With 8 clients, four grab.
Round run_round(const std::string& address, int clients, double seconds) {
    const int grabbers = clients / 2;
    std::vector<std::unique_ptr<Client>> pool;
    for (int i = 0; i < clients; ++i) pool.push_back(std::make_unique<Client>(address));
    // Connect everyone before the clock starts.
    for (auto& c : pool) c->call(kGetState, "");

    std::atomic<bool> stop{false};
    std::mutex mutex;
    Round round;
    std::vector<std::thread> threads;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            Client& client = *pool[static_cast<std::size_t>(i)];
            std::vector<double> latencies;
            std::uint64_t calls = 0, images = 0, failed = 0;
            const bool grabs = i < grabbers;
            // The beam number alternates between 1 and 2 by index parity. k starts at i * 7919 so
            // that clients begin at different points of the width sweep.
            const std::uint64_t beam = 1 + static_cast<std::uint64_t>(i % 2);
            std::uint64_t k = static_cast<std::uint64_t>(i) * 7919;
            while (!stop.load(std::memory_order_relaxed)) {
                if (grabs) {
                    std::string width;
                    put_uint(width, 1, beam);
                    // The width is 2e-4 * (1 + 1e-4 * (k % 997)), which ranges from 2e-4 up to
                    // about 2.0199e-4 when k % 997 is 996. The width changes before every grab.
                    put_double(width, 2, 2e-4 * (1.0 + 1e-4 * static_cast<double>(++k % 997)));
                    (client.call(kSetFieldWidth, width) ? calls : failed) += 1;
                    std::string grab;
                    put_uint(grab, 1, beam);
                    put_uint(grab, 2, 768);
                    put_uint(grab, 3, 512);
                    if (client.call(kGrabImage, grab)) {
                        ++calls;
                        ++images;
                    } else {
                        ++failed;
                    }
                } else {
                    // Latency is timed only around GetState. Failed calls are counted but their
                    // times are dropped.
                    const Clock::time_point t0 = Clock::now();
                    const bool ok = client.call(kGetState, "");
                    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                    if (ok) {
                        ++calls;
                        latencies.push_back(ms);
                    } else {
                        ++failed;
                    }
                }
            }
            // Each thread keeps its counts locally and merges them once under the mutex, so the
            // calling loop takes no lock.
            std::lock_guard lock(mutex);
            round.state_ms.insert(round.state_ms.end(), latencies.begin(), latencies.end());
            round.calls += calls;
            round.images += images;
            round.failed += failed;
        });
    }
    // Threads see stop only between calls, so a call in flight still finishes. round.seconds is
    // therefore measured after the joins and includes that tail.
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (std::thread& t : threads) t.join();
    round.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return round;
}

// Takes the values by copy, sorts them, and returns the element at floor(p * n), capped at n - 1.
// For n = 10, p = 0.99 gives index 9 and p = 0.5 gives index 5. An empty list gives 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
    return v[i];
}

// Applies atoi to each comma-separated piece, so a non-numeric piece becomes 0, which main skips.
// A trailing comma ends the loop on the terminating character, and an empty text gives no counts.
std::vector<int> parse_counts(const char* text) {
    std::vector<int> out;
    for (const char* p = text; *p != '\0';) {
        out.push_back(std::atoi(p));
        const char* comma = std::strchr(p, ',');
        if (comma == nullptr) break;
        p = comma + 1;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::string address;
    double seconds = 10.0;
    std::vector<int> counts{1, 8, 32, 64};
    // Flags are read in pairs, so a last flag with no value is ignored. An unknown flag prints the
    // usage and exits with 2.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--address")
            address = argv[i + 1];
        else if (flag == "--seconds")
            seconds = std::atof(argv[i + 1]);
        else if (flag == "--clients")
            counts = parse_counts(argv[i + 1]);
        else {
            std::fprintf(stderr, "usage: %s [--address HOST:PORT] [--seconds S] [--clients 1,8,32,64]\n",
                         argv[0]);
            return 2;
        }
    }

    std::unique_ptr<korvel::rpc::RemoteControl> service;
    // With no address given, the service starts in this process on port 0 and the port it was
    // given is read back. The service object lives until main returns, so it serves every round.
    if (address.empty()) {
        std::shared_ptr<korvel::Gateway> gateway(new korvel::Gateway(korvel::Gateway::create_default()));
        service = korvel::rpc::start_remote_control("127.0.0.1:0", gateway, {},
                                                    korvel::runtime_blocking_executor());
        if (!service) return 1;
        address = "127.0.0.1:" + std::to_string(service->port());
    }

    std::printf("gRPC load on %s, %.0f s per round; half the clients grab 768 x 512 images\n",
                address.c_str(), seconds);
    std::printf("%8s %8s %10s %10s %12s %12s %8s\n", "clients", "images", "calls/s", "images/s",
                "GetState p50", "GetState p99", "failed");
    for (int n : counts) {
        if (n < 1) continue;
        const Round r = run_round(address, n, seconds);
        // The images column prints n / 2, the number of grabbing clients. The rates divide by the
        // round's measured seconds.
        std::printf("%8d %8d %10.1f %10.2f %9.2f ms %9.2f ms %8llu\n", n, n / 2,
                    static_cast<double>(r.calls) / r.seconds, static_cast<double>(r.images) / r.seconds,
                    percentile(r.state_ms, 0.50), percentile(r.state_ms, 0.99),
                    static_cast<unsigned long long>(r.failed));
        std::fflush(stdout);
    }
    return 0;
}
