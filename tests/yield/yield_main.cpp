// The planted-bug yield: for each broken variant and each scheduling strategy, the first seed
// that makes it fail and the fraction of the first N seeds that do. Each seed runs in a child
// process on a freshly booted deterministic kernel, as the tests' seeds do.
//
//   yoxyield [N]          N seeds per variant and strategy (default 1000)
//   YOXSIM_YIELD_STRATEGIES=walk,pct   the strategies to run, each passed to the scheduler as
//                                      YOXSIM_STRATEGY (default walk)
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "planted_variants.hpp"
#include "yox/kernel/kernel.hpp"

namespace {

// The child's exit status: 0 the variant held, 1 its fault showed, anything else a crash or a
// verifier report, which counts as found as well.
int RunSeed(const yox::yield::Variant& v, uint64_t seed) {
    std::fflush(nullptr);  // nothing buffered is printed twice, by the child too
    const pid_t pid = fork();
    if (pid == 0) {
        yox::kernel::Options o;
        o.seed = seed;
        yox::kernel::Boot(o);
        const bool failed = v.run();
        yox::kernel::Shutdown();
        std::fflush(nullptr);
        _exit(failed ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::vector<std::string> Strategies() {
    const char* list = std::getenv("YOXSIM_YIELD_STRATEGIES");
    std::vector<std::string> out;
    std::stringstream in(list != nullptr ? list : "walk");
    for (std::string s; std::getline(in, s, ',');) {
        if (!s.empty()) {
            out.push_back(s);
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t seeds = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000;
    const std::vector<std::string> strategies = Strategies();
    std::printf("planted-bug yield over seeds 1..%llu (deterministic scheduler)\n",
                static_cast<unsigned long long>(seeds));
    bool sound_failed = false;
    for (const std::string& strategy : strategies) {
        setenv("YOXSIM_STRATEGY", strategy.c_str(), 1);
        std::printf("\nstrategy %s\n", strategy.c_str());
        for (const auto& v : yox::yield::Variants()) {
            uint64_t first = 0;
            uint64_t failing = 0;
            for (uint64_t seed = 1; seed <= seeds; ++seed) {
                if (RunSeed(v, seed) != 0) {
                    failing++;
                    if (first == 0) {
                        first = seed;
                    }
                }
            }
            sound_failed = sound_failed || (!v.planted && failing != 0);
            const std::string at = first != 0 ? "seed " + std::to_string(first) : "never";
            std::printf("  %-66s first %-12s %6.2f %% of seeds (%llu)\n", v.name.c_str(),
                        at.c_str(),
                        100.0 * static_cast<double>(failing) / static_cast<double>(seeds),
                        static_cast<unsigned long long>(failing));
        }
    }
    if (strategies.size() == 1) {
        std::printf(
            "\n(only %s: YOXSIM_YIELD_STRATEGIES=walk,pct runs PCT too, once the scheduler "
            "reads YOXSIM_STRATEGY)\n",
            strategies.front().c_str());
    }
    return sound_failed ? 1 : 0;
}
