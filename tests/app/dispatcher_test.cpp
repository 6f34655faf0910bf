#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/commands/commands.hpp"
#include "app/commands/render_turns.hpp"
#include "app/commands/runtime.hpp"
#include "app/commands/shared.hpp"
#include "core/base/parallel.hpp"

namespace korvel {
namespace app_dispatcher_test {
namespace {

Shared make_shared_state(std::string status = "gRPC 127.0.0.1:50051 \u00B7 CPU") {
    return Shared{std::shared_ptr<Gateway>(new Gateway(Gateway::create_default())),
                  std::make_shared<StatusText>(std::move(status))};
}

TEST(Dispatcher, UnknownNameIsNotHandledAndGetsTheShellText) {
    const Shared shared = make_shared_state();
    bool sent = false;
    ReplyChannel channel([&](Reply) { sent = true; });
    EXPECT_FALSE(dispatch_command(shared, "Operate", "{}", channel));
    EXPECT_TRUE(channel.open());
    EXPECT_FALSE(sent);

    for (const char* name : {"Operate", "grpc_status ", "GRPC_STATUS", "", "grab"}) {
        const Reply reply = call_command(shared, name, "{}");
        EXPECT_EQ(reply.kind, Reply::Kind::error);
        EXPECT_EQ(reply.body, "Command " + std::string(name) + " not found");
    }
    // A huge name is quoted only in part.
    EXPECT_EQ(call_command(shared, std::string(30000, 'n'), "{}").body,
              "Command " + std::string(200, 'n') + "\u2026 not found");
}

TEST(Dispatcher, TableHasTheTwentySevenCommandsAndNineRunInTheDispatcher) {
    const std::set<std::string> in_dispatcher{
        "library_load",       "library_save", "recording_list",           "machine_presets", "grpc_status",
        "training_scenarios", "exam_results", "training_scenario_errors", "grab_bands"};
    const std::set<std::string> blocking{"grab_image", "grab_preview", "save_image"};
    const std::set<std::string> quick{"presets", "chamber_layout"};
    std::set<std::string> names;
    for (const auto& entry : command_table()) {
        names.insert(std::string(entry.name));
        const std::string name(entry.name);
        const RunsOn expected = in_dispatcher.contains(name) ? RunsOn::dispatcher
                                : blocking.contains(name)    ? RunsOn::blocking
                                : quick.contains(name)       ? RunsOn::quick
                                                             : RunsOn::worker;
        EXPECT_EQ(entry.runs, expected) << name;
        EXPECT_EQ(find_command(name), &entry);
    }
    EXPECT_EQ(names.size(), 27u);
    EXPECT_EQ(command_table().size(), 27u);
}

TEST(Dispatcher, GrpcStatusRepliesTheCurrentTextAsAJsonString) {
    const Shared shared = make_shared_state();
    EXPECT_EQ(call_command(shared, "grpc_status", "{}").body, "\"gRPC 127.0.0.1:50051 \u00B7 CPU\"");
    // Extra members and an empty body are both fine.
    EXPECT_EQ(call_command(shared, "grpc_status", R"({"x": [1, 2]})").body,
              "\"gRPC 127.0.0.1:50051 \u00B7 CPU\"");
    EXPECT_EQ(call_command(shared, "grpc_status", "").kind, Reply::Kind::json);

    shared.grpc_status->set("gRPC bad 未启动：\"quoted\"");
    const Reply reply = call_command(shared, "grpc_status", "{}");
    EXPECT_EQ(reply.kind, Reply::Kind::json);
    EXPECT_EQ(reply.body, "\"gRPC bad 未启动：\\\"quoted\\\"\"");
}

// Argument failures: the missing-key text, the reader's text for a member that does not decode,
// and the order in which members are taken.
TEST(Dispatcher, ArgumentFailureTexts) {
    const Shared shared = make_shared_state();
    struct Case {
        const char* command;
        const char* args;
        const char* text;
    };
    const Case cases[] = {
        {"restore", R"({"recording": {"version": 1, "scenario": null, "ops": []}})",
         "invalid args `upto` for command `restore`: command restore missing required key upto"},
        {"restore", "{}",
         "invalid args `recording` for command `restore`: command restore missing required key recording"},
        {"library_save", R"({"list": "positions"})",
         "invalid args `items` for command `library_save`: command library_save missing required key items"},
        {"library_load", "{}",
         "invalid args `list` for command `library_load`: command library_load missing required key list"},
        {"library_load", R"({"list": 3})",
         "invalid args `list` for command `library_load`: invalid type: integer `3`, expected a string"},
        {"presets", R"({"beam": "foo"})",
         "invalid args `beam` for command `presets`: unknown variant `foo`, expected `electron` or `ion`"},
        {"restore", R"({"recording": {"version": 1, "ops": 5}, "upto": 1})",
         "invalid args `recording` for command `restore`: invalid type: integer `5`, expected a sequence"},
        {"recording_save", R"({"nam": "x"})",
         "invalid args `name` for command `recording_save`: command recording_save missing required key name"},
    };
    for (const auto& c : cases) {
        const Reply reply = call_command(shared, c.command, c.args);
        EXPECT_EQ(reply.kind, Reply::Kind::error) << c.command << " " << c.args;
        EXPECT_EQ(reply.body, c.text) << c.command << " " << c.args;
    }
    // The readers' own wording is theirs; the prefix is the dispatcher's.
    const Reply op = call_command(shared, "operate", R"({"op": {"op": "Pump"}})");
    EXPECT_EQ(op.body.rfind("invalid args `op` for command `operate`: unknown variant `Pump`", 0), 0u)
        << op.body;
    for (const char* upto : {"-1", "2.5", "\"3\"", "null"}) {
        const Reply reply = call_command(
            shared, "restore",
            std::string(R"({"recording": {"version": 1, "scenario": null, "ops": []}, "upto": )") + upto +
                "}");
        EXPECT_EQ(reply.kind, Reply::Kind::error);
        EXPECT_EQ(reply.body.rfind("invalid args `upto` for command `restore`: ", 0), 0u) << reply.body;
        EXPECT_EQ(reply.body.find("missing required key"), std::string::npos) << reply.body;
    }
}

TEST(Dispatcher, ArgumentTextThatIsNoObjectIsRefused) {
    const Shared shared = make_shared_state();
    for (const char* args : {"[1]", "\"x\"", "{", "{} {}"}) {
        const Reply reply = call_command(shared, "grpc_status", args);
        EXPECT_EQ(reply.kind, Reply::Kind::error) << args;
        EXPECT_EQ(reply.body.rfind("invalid command arguments: ", 0), 0u) << reply.body;
    }
}

TEST(Dispatcher, AsynchronousCommandsAreAllAnswered) {
    const Shared shared = make_shared_state();
    std::vector<std::future<Reply>> replies;
    for (int i = 0; i < 64; ++i) {
        auto promise = std::make_shared<std::promise<Reply>>();
        replies.push_back(promise->get_future());
        ReplyChannel channel([promise](Reply r) { promise->set_value(std::move(r)); });
        const char* name = i % 2 == 0 ? "training_stop" : "operate";
        ASSERT_TRUE(dispatch_command(shared, name, i % 2 == 0 ? "{}" : "{}", channel));
        EXPECT_FALSE(channel.open());  // moved into the task
    }
    for (std::size_t i = 0; i < replies.size(); ++i) {
        ASSERT_EQ(replies[i].wait_for(std::chrono::seconds(30)), std::future_status::ready);
        const Reply reply = replies[i].get();
        if (i % 2 == 0) {
            EXPECT_EQ(reply.body, "null");
        } else {
            EXPECT_EQ(reply.body,
                      "invalid args `op` for command `operate`: command operate missing required key op");
        }
    }
}

// An operation's own name picks its lane: get_state the quick one, an auto function the
// blocking pool beside the renders; anything else, or an argument text too long to be only a
// name, stays on its command's lane.
TEST(Dispatcher, LanesOfOperations) {
    const CommandEntry* operate = find_command("operate");
    ASSERT_NE(operate, nullptr);
    struct Case {
        std::string args;
        RunsOn lane;
    };
    const Case cases[] = {
        {R"({"op":{"op":"get_state"}})", RunsOn::quick},
        {R"({"op":{"beam":"ion","op":"auto_function","function":"focus"}})", RunsOn::blocking},
        {R"({"op":{"op":"pump"}})", RunsOn::worker},
        {R"({"op":"get_state"})", RunsOn::worker},
        {"{", RunsOn::worker},
        {R"({"op":{"op":"get_state","pad":")" + std::string(5000, ' ') + "\"}}", RunsOn::worker},
    };
    for (const Case& c : cases) EXPECT_EQ(lane_of(*operate, c.args), c.lane) << c.args.substr(0, 60);
    EXPECT_EQ(lane_of(*find_command("grab_image"), R"({"op":{"op":"get_state"}})"), RunsOn::blocking);
}

// One call read once serves the viewer check, the lane and the command alike; a long text is
// read for the check but keeps its command's lane.
TEST(Dispatcher, ACallReadForTheViewerCheckRunsWithWhatWasRead) {
    const Shared shared = make_shared_state();
    const CommandEntry& operate = *find_command("operate");
    struct Case {
        const char* name;
        std::string args;
        bool only_reads;
        RunsOn lane;
        std::string reply_start;
    };
    const Case cases[] = {
        {"get_state", R"({"op":{"op":"get_state"}})", true, RunsOn::quick, "{"},
        {"a change", R"({"op":{"op":"stop_stage"}})", false, RunsOn::worker, "{"},
        {"no object", "[1]", false, RunsOn::worker, "invalid command arguments: expected a JSON object"},
        {"no op", "{}", false, RunsOn::worker,
         "invalid args `op` for command `operate`: command operate missing required key op"},
        {"long get_state", R"({"op":{"op":"get_state"},"pad":")" + std::string(5000, ' ') + "\"}", true,
         RunsOn::worker, "{"},
    };
    for (const Case& c : cases) {
        PageCall call(operate, c.args);
        EXPECT_EQ(call.only_reads(), c.only_reads) << c.name;
        EXPECT_EQ(call.lane(), c.lane) << c.name;
        auto promise = std::make_shared<std::promise<Reply>>();
        std::future<Reply> reply = promise->get_future();
        ReplyChannel channel([promise](Reply r) { promise->set_value(std::move(r)); });
        dispatch_call(shared, std::move(call), channel);
        EXPECT_EQ(reply.get().body.substr(0, c.reply_start.size()), c.reply_start) << c.name;
    }
}

// With every worker and every render slot held by long work, get_state is still answered.
TEST(Dispatcher, GetStateIsAnsweredWhileTheOtherLanesAreFull) {
    const Shared shared = make_shared_state();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // More long jobs than either pool has threads.
    for (int i = 0; i < 64; ++i) {
        Runtime::instance().spawn([released] { released.wait(); });
        Runtime::instance().spawn_blocking([released] { released.wait(); });
    }
    auto promise = std::make_shared<std::promise<Reply>>();
    std::future<Reply> reply = promise->get_future();
    ReplyChannel channel([promise](Reply r) { promise->set_value(std::move(r)); });
    ASSERT_TRUE(dispatch_command(shared, "operate", R"({"op":{"op":"get_state"}})", channel));
    const bool answered = reply.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    release.set_value();
    ASSERT_TRUE(answered);
    EXPECT_EQ(reply.get().kind, Reply::Kind::json);
}

TEST(ReplyChannel, SendsExactlyOnceAndADroppedChannelStillAnswers) {
    std::vector<Reply> got;
    {
        ReplyChannel channel([&](Reply r) { got.push_back(std::move(r)); });
        channel.send(Reply::json("1"));
        channel.send(Reply::json("2"));
        EXPECT_FALSE(channel.open());
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body, "1");

    got.clear();
    {
        ReplyChannel first([&](Reply r) { got.push_back(std::move(r)); });
        ReplyChannel second(std::move(first));
        EXPECT_FALSE(first.open());
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, Reply::Kind::error);
}

TEST(StartUp, StatusTextAndListenAddress) {
    EXPECT_EQ(service_status_text("127.0.0.1:50051", "CPU"), "gRPC 127.0.0.1:50051 \u00B7 CPU");
    EXPECT_EQ(service_status_text("", "CPU"), "gRPC  \u00B7 CPU");
    EXPECT_EQ(service_status_text("0.0.0.0:6000", "GPU Some Adapter"),
              "gRPC 0.0.0.0:6000 \u00B7 GPU Some Adapter");

    const char* saved = std::getenv("KORVEL_GRPC_ADDR");
    const std::string saved_value = saved ? saved : "";
    ::unsetenv("KORVEL_GRPC_ADDR");
    EXPECT_EQ(grpc_listen_address(), "127.0.0.1:50051");
    ::setenv("KORVEL_GRPC_ADDR", "0.0.0.0:6000", 1);
    EXPECT_EQ(grpc_listen_address(), "0.0.0.0:6000");
    ::setenv("KORVEL_GRPC_ADDR", "", 1);
    EXPECT_EQ(grpc_listen_address(), "");
    ::setenv("KORVEL_GRPC_ADDR", "no address", 1);
    EXPECT_EQ(grpc_listen_address(), "no address");
    ::setenv("KORVEL_GRPC_ADDR", "127.0.0.1:\xff", 1);
    EXPECT_EQ(grpc_listen_address(), "127.0.0.1:50051");

    ::setenv("KORVEL_GRPC_ADDR", "", 1);
    const Shared shared = start_simulator(nullptr);
    EXPECT_EQ(shared.grpc_status->get(), "gRPC  \u00B7 " + shared.gateway->renderer_name());

    // The service gets the address and second handles to the same gateway and status.
    ::setenv("KORVEL_GRPC_ADDR", "127.0.0.1:7", 1);
    std::shared_ptr<Gateway> service_gateway;
    std::shared_ptr<StatusText> service_status;
    std::promise<void> handed;
    const Shared started = start_simulator(
        [&](std::string address, std::shared_ptr<Gateway> gateway, std::shared_ptr<StatusText> status) {
            service_gateway = std::move(gateway);
            service_status = std::move(status);
            service_status->set("gRPC " + address + " 未启动：test");
            handed.set_value();
        });
    ASSERT_EQ(handed.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(service_gateway, started.gateway);
    EXPECT_EQ(service_status, started.grpc_status);
    EXPECT_EQ(call_command(started, "grpc_status", "{}").body, "\"gRPC 127.0.0.1:7 未启动：test\"");

    if (saved) {
        ::setenv("KORVEL_GRPC_ADDR", saved_value.c_str(), 1);
    } else {
        ::unsetenv("KORVEL_GRPC_ADDR");
    }
}

TEST(Runtime, AThrowingJobDoesNotStopThePool) {
    Runtime runtime(1, 1);
    std::promise<void> after;
    runtime.spawn([] { throw std::runtime_error("boom"); });
    runtime.spawn([] { throw 42; });
    runtime.spawn([&] { after.set_value(); });
    EXPECT_EQ(after.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

// More blocking jobs than threads: they queue, never more run at once than the pool has
// threads, and every one of them runs.
TEST(Runtime, BlockingPoolQueuesBeyondItsSize) {
    Runtime runtime(1, 2);
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> done{0};
    std::promise<void> all;
    constexpr int kJobs = 8;
    for (int i = 0; i < kJobs; ++i) {
        runtime.spawn_blocking([&] {
            const int now = ++running;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {}
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            --running;
            if (++done == kJobs) all.set_value();
        });
    }
    ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_LE(most.load(), 2);
    EXPECT_EQ(done.load(), kJobs);
}

// The blocking lane (renders, auto functions) runs below the program's priority; the quick lane
// and the workers run at it, so a cheap call gets a core while renders hold them all.
TEST(Runtime, OnlyTheBlockingLaneRunsAtTheLowerPriority) {
    Runtime runtime(1, 1, 1);
    const int own = thread_nice_value();
    auto nice_on = [](auto spawn) {
        std::promise<int> nice;
        std::future<int> got = nice.get_future();
        spawn([&nice] { nice.set_value(thread_nice_value()); });
        EXPECT_EQ(got.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        return got.get();
    };
    EXPECT_EQ(nice_on([&](Job job) { runtime.spawn_blocking(std::move(job)); }),
              std::min(19, own + kLoopNiceIncrement));
    EXPECT_EQ(nice_on([&](Job job) { runtime.spawn_quick(std::move(job)); }), own);
    EXPECT_EQ(nice_on([&](Job job) { runtime.spawn(std::move(job)); }), own);
}

// Renders waiting for the pool are served in turn between clients, each client's in the order
// it asked, the trainee's live view before every queue.
TEST(RenderTurns, ClientsTakeTurnsAndTheLiveViewGoesFirst) {
    struct Push {
        const char* key;
        bool first;
        const char* name;
    };
    struct Case {
        const char* what;
        std::vector<Push> pushes;
        std::vector<std::string> order;
    };
    const std::vector<Case> cases = {
        {"one client: in the order it asked",
         {{"a", false, "a1"}, {"a", false, "a2"}, {"a", false, "a3"}},
         {"a1", "a2", "a3"}},
        {"a viewer's queue of four, then the trainee's one render",
         {{"viewer", false, "v1"},
          {"viewer", false, "v2"},
          {"viewer", false, "v3"},
          {"viewer", false, "v4"},
          {"trainee", false, "t1"}},
         {"v1", "t1", "v2", "v3", "v4"}},
        {"three clients interleave, in the order each first came",
         {{"a", false, "a1"},
          {"a", false, "a2"},
          {"a", false, "a3"},
          {"b", false, "b1"},
          {"b", false, "b2"},
          {"", false, "own1"}},
         {"a1", "b1", "own1", "a2", "b2", "a3"}},
        {"the live view ahead of every queue, however late it came",
         {{"viewer", false, "v1"},
          {"viewer", false, "v2"},
          {"other", false, "o1"},
          {"live", true, "l1"},
          {"live", true, "l2"}},
         {"l1", "l2", "v1", "o1", "v2"}},
    };
    for (const Case& c : cases) {
        RenderTurns turns;
        std::vector<std::string> ran;
        for (const Push& p : c.pushes)
            turns.push(RenderClient{p.key, p.first},
                       [&ran, name = std::string(p.name)] { ran.push_back(name); });
        EXPECT_EQ(turns.waiting(), c.pushes.size()) << c.what;
        while (Job job = turns.pop()) job();
        EXPECT_EQ(ran, c.order) << c.what;
        EXPECT_EQ(turns.waiting(), 0u) << c.what;
    }
    // A client whose queue ran dry and that asks again joins the line behind those waiting: its
    // new render waits for b's next, then they alternate again.
    RenderTurns turns;
    std::vector<std::string> ran;
    const auto push = [&](const char* key, const char* name) {
        turns.push(RenderClient{key, false}, [&ran, name = std::string(name)] { ran.push_back(name); });
    };
    push("a", "a1");
    push("b", "b1");
    push("b", "b2");
    turns.pop()();
    push("a", "a2");
    while (Job job = turns.pop()) job();
    EXPECT_EQ(ran, (std::vector<std::string>{"a1", "b1", "a2", "b2"}));
}

// Through the runtime: while the blocking pool's one thread is held by a render, a viewer
// queues four more and another client one; the trainee's live view is made meanwhile, and once
// the thread is free the others run in turn, the viewer's in the order it asked.
TEST(RenderTurns, TheRuntimeMakesTheLiveViewWhileOthersRendersWait) {
    Runtime runtime(1, 1, 1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> holding;
    runtime.spawn_render({"agent", false}, [&holding, released] {
        holding.set_value();
        released.wait();
    });
    holding.get_future().wait();
    std::mutex mutex;
    std::vector<std::string> ran;
    std::promise<void> all;
    constexpr std::size_t kQueued = 5;
    const auto render = [&](std::string name) {
        return [&, name = std::move(name)] {
            std::lock_guard lock(mutex);
            ran.push_back(name);
            if (ran.size() == kQueued) all.set_value();
        };
    };
    for (int i = 1; i <= 4; ++i) runtime.spawn_render({"viewer", false}, render("v" + std::to_string(i)));
    runtime.spawn_render({"other", false}, render("o1"));
    std::promise<void> live;
    runtime.spawn_render({"trainee", true}, [&live] { live.set_value(); });
    EXPECT_EQ(live.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(ran.empty());
    }
    release.set_value();
    ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    std::lock_guard lock(mutex);
    EXPECT_EQ(ran, (std::vector<std::string>{"v1", "o1", "v2", "v3", "v4"}));
}

}  // namespace
}  // namespace app_dispatcher_test
}  // namespace korvel
