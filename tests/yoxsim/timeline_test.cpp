// The timeline of the default session, as `yoxsim --trace FILE` writes it: valid trace-event
// JSON, every IRP and URB that begins ends, and one processor's run slices never overlap.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "json_value.hpp"
#include "program_run.hpp"
#include "yox/kernel/seeds.hpp"

namespace {

using yox::test::JsonValue;
using yox::test::ParseJson;
using yox::test::RunYoxsim;

struct Timeline {
    JsonValue root;
    std::vector<const JsonValue*> events;
};

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the default session with a trace and reads it back; fails the test on bad JSON.
Timeline TraceOfSession(std::vector<std::string> args, const std::string& name) {
    const std::string path =
        (std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()) + ".json"))
            .string();
    args.insert(args.end(), {"--trace", path});
    const auto run = RunYoxsim(args);
    EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
    std::string error;
    auto root = ParseJson(ReadText(path), &error);
    std::remove(path.c_str());
    Timeline t;
    if (!root) {
        ADD_FAILURE() << "not JSON: " << error;
        return t;
    }
    t.root = *root;
    const JsonValue* events = t.root["traceEvents"];
    if (events == nullptr || events->Array() == nullptr) {
        ADD_FAILURE() << "no traceEvents array";
        return t;
    }
    for (const JsonValue& e : *events->Array()) {
        t.events.push_back(&e);
    }
    return t;
}

std::string Str(const JsonValue& e, const char* key) {
    const JsonValue* v = e[key];
    return v != nullptr && v->String() != nullptr ? *v->String() : "";
}
double Num(const JsonValue& e, const char* key) {
    const JsonValue* v = e[key];
    return v != nullptr && v->Number() ? *v->Number() : -1;
}

// Async slices (IRPs, URBs): each end follows its begin, each begin gets its end.
void ExpectPaired(const Timeline& t) {
    std::map<std::pair<double, double>, std::string> open;
    for (const JsonValue* e : t.events) {
        const std::string ph = Str(*e, "ph");
        const std::pair key{Num(*e, "pid"), Num(*e, "id")};
        if (ph == "b") {
            EXPECT_TRUE(open.emplace(key, Str(*e, "name")).second) << "begun twice: " << key.second;
        } else if (ph == "e") {
            EXPECT_EQ(open.erase(key), 1u) << "an end without its begin: " << Str(*e, "name");
            EXPECT_NE((*e)["args"], nullptr);
        }
    }
    for (const auto& [key, name] : open) {
        ADD_FAILURE() << name << " (id " << key.second << ") never ends";
    }
}

// Virtual time, one processor: sorted by start, each run slice starts after the last one ends;
// and on each thread's track its runs and waits follow one another. Virtual time stands still
// while a thread runs, so the slices are told apart by the order of the hand-overs too.
void ExpectNoOverlap(const Timeline& t) {
    std::vector<std::pair<double, double>> runs;
    std::vector<std::pair<double, double>> handovers;
    std::map<double, std::vector<std::pair<double, double>>> by_thread;
    for (const JsonValue* e : t.events) {
        if (Str(*e, "ph") != "X" || Num(*e, "pid") != 1) {
            continue;
        }
        const std::pair slice{Num(*e, "ts"), Num(*e, "ts") + Num(*e, "dur")};
        EXPECT_GE(slice.second, slice.first);
        by_thread[Num(*e, "tid")].push_back(slice);
        if (Str(*e, "cat") == "thread") {
            runs.push_back(slice);
            const JsonValue* args = (*e)["args"];
            const JsonValue* order = args != nullptr ? (*args)["order"] : nullptr;
            ASSERT_TRUE(order != nullptr && order->Array() != nullptr &&
                        order->Array()->size() == 2);
            handovers.emplace_back(*(*order->Array())[0].Number(), *(*order->Array())[1].Number());
        }
    }
    auto check = [](std::vector<std::pair<double, double>> slices, const std::string& what) {
        std::sort(slices.begin(), slices.end());
        for (size_t i = 1; i < slices.size(); ++i) {
            EXPECT_GE(slices[i].first + 1e-6, slices[i - 1].second)
                << what << ": a slice at " << slices[i].first << " us starts before the one at "
                << slices[i - 1].first << " us ends";
        }
    };
    ASSERT_GT(runs.size(), 10u);
    check(runs, "the processor");
    std::sort(handovers.begin(), handovers.end());
    for (size_t i = 1; i < handovers.size(); ++i) {
        EXPECT_GT(handovers[i].first, handovers[i - 1].second)
            << "run slice " << i << " began at hand-over " << handovers[i].first
            << ", before the one before it ended (" << handovers[i - 1].second << ")";
    }
    for (const auto& [tid, slices] : by_thread) {
        check(slices, "thread " + std::to_string(static_cast<int>(tid)));
    }
}

TEST(Timeline, DefaultSessionIsValidPairedAndOneProcessorAtATime) {
    for (uint64_t seed : yox::kernel::SeedsFromEnvironment()) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Timeline t = TraceOfSession({"--seed", std::to_string(seed)}, "session");
        ASSERT_FALSE(t.events.empty());
        EXPECT_EQ(Str(*t.root["otherData"], "clock"), "virtual");
        ExpectPaired(t);
        ExpectNoOverlap(t);
    }
}

// What the tracks show: the threads by name, requests by function or code with their status and
// count, bulk URBs with the frames they used, the timers.
TEST(Timeline, TracksNameThreadsRequestsPipesAndTimers) {
    const Timeline t = TraceOfSession({}, "tracks");
    std::set<std::string> threads;
    std::set<std::string> requests;
    std::set<std::string> pipes;
    bool read_with_count = false;
    bool bulk_frames = false;
    bool timer = false;
    bool wait_on = false;
    for (const JsonValue* e : t.events) {
        const std::string ph = Str(*e, "ph");
        const JsonValue* args = (*e)["args"];
        if (ph == "M" && Str(*e, "name") == "thread_name") {
            (Num(*e, "pid") == 1 ? threads : pipes).insert(Str(*args, "name"));
        }
        if (ph == "b" && Str(*e, "cat") == "irp") {
            requests.insert(Str(*e, "name"));
        }
        if (ph == "e" && Str(*e, "name") == "IRP_MJ_READ" && Num(*args, "information") > 0 &&
            Str(*args, "status") == "0x00000000") {
            read_with_count = true;
        }
        if (ph == "e" && Str(*e, "cat") == "urb" && Str(*e, "name").starts_with("bulk in") &&
            Num(*args, "frames_used") >= 1 &&
            Num(*args, "last_frame") >= Num(*args, "first_frame")) {
            bulk_frames = true;
        }
        timer = timer || Str(*e, "cat") == "timer";
        wait_on = wait_on || (Str(*e, "cat") == "wait" && (*args)["objects"] != nullptr &&
                              !(*args)["objects"]->Array()->empty());
    }
    for (const char* name : {"ReadThread", "L2Thread", "InterruptThread", "DispatchThread"}) {
        EXPECT_TRUE(std::ranges::any_of(
            threads, [&](const std::string& n) { return n.find(name) != std::string::npos; }))
            << name << " has no track; tracks: " << ::testing::PrintToString(threads);
    }
    for (const char* name : {"IRP_MJ_CREATE", "IRP_MJ_READ", "IRP_MJ_WRITE", "IRP_MJ_CLOSE",
                             "IRP_MJ_PNP IRP_MN_START_DEVICE", "IOCTL_SERIAL_SET_BAUD_RATE",
                             "IOCTL_INTERNAL_USB_SUBMIT_URB"}) {
        EXPECT_TRUE(requests.count(name)) << name;
    }
    EXPECT_TRUE(std::ranges::any_of(pipes, [](const std::string& n) {
        return n.starts_with("bulk out 0x02");
    })) << ::testing::PrintToString(pipes);
    EXPECT_TRUE(read_with_count);
    EXPECT_TRUE(bulk_frames);
    EXPECT_TRUE(timer);
    EXPECT_TRUE(wait_on);
}

// A small ring keeps the latest events; what it cut off leaves no half slice behind.
TEST(Timeline, RingKeepsTheLatestEventsWhole) {
    const Timeline t = TraceOfSession({"--trace-events", "300"}, "ring");
    size_t counted = 0;
    for (const JsonValue* e : t.events) {
        counted += Str(*e, "ph") != "M" ? 1 : 0;
    }
    EXPECT_LE(counted, 300u);
    EXPECT_GT(counted, 100u);
    EXPECT_GT(Num(*t.root["otherData"], "dropped_events"), 0);
    std::map<std::pair<double, double>, int> open;
    for (const JsonValue* e : t.events) {
        const std::pair key{Num(*e, "pid"), Num(*e, "id")};
        if (Str(*e, "ph") == "b") {
            ++open[key];
        } else if (Str(*e, "ph") == "e") {
            EXPECT_EQ(open[key]--, 1) << "an end without its begin: " << Str(*e, "name");
        }
    }
}

TEST(Timeline, AnUnwritableTraceFileIsRefusedBeforeTheRun) {
    const auto run = RunYoxsim({"--trace", "/nonexistent-dir/trace.json"});
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_THAT(run.err, ::testing::HasSubstr("cannot write the trace"));
}

}  // namespace
