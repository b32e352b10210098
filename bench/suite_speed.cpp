// How fast the tests explore: seeds per second of three race tests, and the wall time of the
// whole suite at the default seeds. Both run the test programs of the build tree this benchmark
// belongs to; YOXBENCH_BASELINE_BUILD names another build tree (an older revision) to run the same
// way in the same run, the anchor for the speed-up.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench.hpp"

namespace {

using namespace yox;
namespace fs = std::filesystem;

fs::path OwnBuildTree() {
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path();
}

std::vector<std::pair<std::string, fs::path>> BuildTrees() {
    std::vector<std::pair<std::string, fs::path>> trees = {{"this tree", OwnBuildTree()}};
    if (const char* baseline = std::getenv("YOXBENCH_BASELINE_BUILD"); baseline != nullptr) {
        trees.emplace_back("baseline", baseline);
    }
    return trees;
}

// Runs a command line with the given seed count, its output discarded; the wall time in seconds,
// or a negative value if it failed.
double TimedRun(const std::string& command, unsigned seeds) {
    const std::string line =
        "YOXSIM_SEEDS=" + std::to_string(seeds) + " " + command + " > /dev/null 2>&1";
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(line.c_str());
    const double seconds = bench::SecondsSince(start);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

struct RaceTest {
    const char* program;
    const char* name;
};

constexpr RaceTest kRaceTests[] = {
    {"test_driver_read", "ReadRaces.TimersCancelsAndDataMeetingLeaveEveryReadEndedOnce"},
    {"test_driver_read", "ReadStream.ASlowReaderSeesEveryGapReportedAsAnOverrun"},
    {"test_driver_write",
     "WriteIntegrity.ConcurrentWritesWithCancelsAndTimeoutsArriveWholeAndInOrder"},
};

void RaceTestSeeds() {
    constexpr unsigned kSeeds = 40;
    for (const auto& [label, tree] : BuildTrees()) {
        for (const RaceTest& t : kRaceTests) {
            const fs::path program = tree / "tests" / t.program;
            const double seconds = TimedRun(program.string() + " --gtest_filter=" + t.name, kSeeds);
            bench::Figure(label + ": " + t.name + ", seeds", seconds < 0 ? 0 : kSeeds / seconds,
                          seconds < 0 ? "/s (failed)" : "/s");
        }
    }
}

// The whole suite, and the same without the tests that build the Win32 programs with the
// cross-compiler (compile time, which no scheduler change touches).
void SuiteWallTime() {
    const long jobs = std::max(1L, std::min(4L, sysconf(_SC_NPROCESSORS_ONLN)));
    const std::string j = " -j" + std::to_string(jobs);
    for (const bool builds : {true, false}) {
        std::vector<double> times;
        const std::string what = builds ? "whole suite" : "suite without the Win32 program builds";
        for (const auto& [label, tree] : BuildTrees()) {
            const std::string filter = builds ? "" : " -E win32_program_builds_for_windows";
            std::string command = "ctest --test-dir ";
            command += tree.string();
            command += j;
            command += filter;
            const double seconds = TimedRun(command, 3);
            times.push_back(seconds);
            std::string figure = label;
            figure += ": ";
            figure += what;
            figure += ", 3 seeds,";
            figure += j;
            figure += ", wall";
            bench::Figure(figure, seconds, seconds < 0 ? "s (failed)" : "s");
        }
        if (times.size() == 2 && times[0] > 0 && times[1] > 0) {
            bench::Figure("speed-up: baseline wall / this tree's wall", times[1] / times[0], "x");
        }
    }
}

const bench::Register r1("tests: seeds per second of three race tests", RaceTestSeeds);
const bench::Register r2("tests: the whole suite's wall time", SuiteWallTime);

}  // namespace
