// How fast the tests explore: seeds per second of three race tests, and the wall time of the
// whole suite at the default seeds (with a baseline, also of the tests both trees have). Both run
// the test programs of the build tree this benchmark belongs to; YOXBENCH_BASELINE_BUILD names
// another build tree (an older revision) to run the same way in the same run, the anchor for the
// speed-up.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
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

// The names of a tree's tests in ctest's numbering (the first is test 1), without the text a
// parameterized case's name ends with (it shows addresses, which differ between builds).
std::vector<std::string> TestNames(const fs::path& tree) {
    const std::string command = "ctest --test-dir " + tree.string() + " -N 2>/dev/null";
    std::vector<std::string> names;
    FILE* listing = popen(command.c_str(), "r");
    if (listing == nullptr) {
        return names;
    }
    std::string line;
    for (int c; (c = std::fgetc(listing)) != EOF;) {
        if (c != '\n') {
            line += static_cast<char>(c);
            continue;
        }
        // "  Test  #7: name", the number padded to the width of the largest.
        const size_t test = line.find("Test ");
        const size_t number = line.find_first_not_of(' ', test + 5);
        const size_t colon = line.find(": ", number);
        if (test != std::string::npos && number != std::string::npos && line[number] == '#' &&
            colon != std::string::npos) {
            const std::string name = line.substr(colon + 2);
            names.push_back(name.substr(0, name.find("  # GetParam()")));
        }
        line.clear();
    }
    pclose(listing);
    return names;
}

// A ctest -I file that picks, from one tree's tests, those whose names the other tree has too.
std::string CommonTestsFile(const std::vector<std::string>& own,
                            const std::vector<std::string>& other, const std::string& label,
                            size_t* count) {
    const std::set<std::string> theirs(other.begin(), other.end());
    std::string spec = "0,0,0";  // no range, only the numbers that follow
    *count = 0;
    for (size_t i = 0; i < own.size(); ++i) {
        if (theirs.contains(own[i])) {
            spec += "," + std::to_string(i + 1);
            ++*count;
        }
    }
    const fs::path file = fs::temp_directory_path() /
                          ("yoxbench-common-" + std::to_string(getpid()) + "-" + label + ".txt");
    std::ofstream(file) << spec << '\n';
    return file.string();
}

struct Selection {
    std::string what;
    std::vector<std::string> ctest_args;  // one per tree, in the order of BuildTrees()
};

// The whole suite; the same without the tests that build the Win32 programs with the
// cross-compiler (compile time, which no scheduler change touches); and, with a baseline, only
// the tests both trees have (the same work before and after: the tests added since, some of
// which take seconds of real time, left out). Each in rounds taking the trees in turn, so that
// both see the machine's load alike; the median of the rounds.
void SuiteWallTime() {
    constexpr int kRounds = 3;
    const long jobs = std::max(1L, std::min(4L, sysconf(_SC_NPROCESSORS_ONLN)));
    const std::string j = " -j" + std::to_string(jobs);
    const auto trees = BuildTrees();
    std::vector<Selection> selections = {
        {"whole suite", std::vector<std::string>(trees.size(), "")},
        {"suite without the Win32 program builds",
         std::vector<std::string>(trees.size(), " -E win32_program_builds_for_windows")},
    };
    std::vector<std::string> files;
    if (trees.size() == 2) {
        const std::vector<std::string> own = TestNames(trees[0].second);
        const std::vector<std::string> base = TestNames(trees[1].second);
        size_t n_own = 0;
        size_t n_base = 0;
        files.push_back(CommonTestsFile(own, base, "this", &n_own));
        files.push_back(CommonTestsFile(base, own, "baseline", &n_base));
        selections.push_back({"the " + std::to_string(n_own) + " tests both trees have",
                              {" -I " + files[0], " -I " + files[1]}});
    }
    for (const Selection& sel : selections) {
        std::vector<std::vector<double>> rounds(trees.size());
        for (int r = 0; r < kRounds; ++r) {
            for (size_t t = 0; t < trees.size(); ++t) {
                rounds[t].push_back(TimedRun(
                    "ctest --test-dir " + trees[t].second.string() + j + sel.ctest_args[t], 3));
            }
        }
        std::vector<double> times;
        for (size_t t = 0; t < trees.size(); ++t) {
            const bool failed = std::ranges::any_of(rounds[t], [](double s) { return s < 0; });
            times.push_back(failed ? -1 : bench::Median(rounds[t]));
            bench::Figure(trees[t].first + ": " + sel.what + ", 3 seeds," + j + ", wall",
                          failed ? 0 : times.back(), failed ? "s (failed)" : "s");
        }
        if (times.size() == 2 && times[0] > 0 && times[1] > 0) {
            bench::Figure("speed-up: baseline wall / this tree's wall", times[1] / times[0], "x");
        }
    }
    for (const std::string& file : files) {
        fs::remove(file);
    }
}

const bench::Register r1("tests: seeds per second of three race tests", RaceTestSeeds);
const bench::Register r2("tests: the whole suite's wall time", SuiteWallTime);

}  // namespace
