// The verifier's reporting: a broken rule ends the process at once, naming the rule, the object,
// the call site, every simulated thread and the seed. Threads stuck in driver code cannot be
// unwound, so nothing tries to.
#include "yox/kernel/verifier.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "kernel_state.hpp"
#include "yox/kernel/seeds.hpp"

namespace yox::kernel {
namespace {

struct Names {
    std::mutex mu;
    std::map<const void*, unsigned> numbers;
};

Names& N() {
    static Names n;
    return n;
}

struct Checks {
    std::mutex mu;
    std::vector<std::pair<std::string, std::function<void()>>> list;
};

Checks& C() {
    static Checks c;
    return c;
}

std::atomic<void (*)()> g_report_end{nullptr};

}  // namespace

// Numbers go out in the order addresses are first asked about: the first becomes object#1, the
// next object#2. Entries are never removed, so an address keeps its number even when a new object
// takes over the memory. Unlike raw addresses, the names repeat between runs that ask in the same
// order.
std::string ObjectName(const void* object) {
    if (object == nullptr) {
        return "null";
    }
    Names& n = N();
    std::lock_guard g(n.mu);
    auto [it, inserted] = n.numbers.try_emplace(object, n.numbers.size() + 1);
    return "object#" + std::to_string(it->second);
}

void Violation(std::string_view rule, std::string_view object, const char* file, int line) {
    std::string where = std::string(file) + ":" + std::to_string(line);
    detail::Fatal(rule, object, where);
}

void SetReportEnd(void (*end)()) {
    g_report_end.store(end);
}

void RegisterEndOfLifeCheck(std::string name, std::function<void()> check) {
    Checks& c = C();
    std::lock_guard g(c.mu);
    // Registering a name again replaces its check in place, so it still runs once and keeps its
    // turn.
    for (auto& [n, f] : c.list) {
        if (n == name) {
            f = std::move(check);
            return;
        }
    }
    c.list.emplace_back(std::move(name), std::move(check));
}

void RunEndOfLifeChecks() {
    // The checks are copied and run with the mutex released, so a check may itself call
    // RegisterEndOfLifeCheck without deadlock. What it registers waits for the next run.
    std::vector<std::function<void()>> checks;
    {
        Checks& c = C();
        std::lock_guard g(c.mu);
        for (auto& [n, f] : c.list) {
            checks.push_back(f);
        }
    }
    for (auto& f : checks) {
        f();
    }
}

}  // namespace yox::kernel

namespace yox::kernel::detail {

// Does not return: callers carry on after the call as if the broken rule could not hold.
void Fatal(std::string_view rule, std::string_view object, std::string_view site) {
    std::string report = "\n*** yoxser verifier: " + std::string(rule) + "\n";
    report += "    object: " + std::string(object) + "\n";
    report += "    at:     " + std::string(site) + "\n";
    Kernel& k = K();
    if (k.booted) {
        std::unique_lock<std::mutex> lock(k.mu, std::defer_lock);
        // The failing thread may hold the kernel lock itself, and a std::mutex must not be locked
        // twice by one thread. Otherwise it is tried up to 50 times, 2 ms apart, and after about
        // 100 ms the report is built without it.
        if (!HoldingKernelLock()) {
            // Another thread may hold the lock forever (it is the one that failed): wait briefly.
            for (int i = 0; i < 50 && !lock.try_lock(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        report += "    virtual time: " + std::to_string(k.virtual_now / kMillisecond) + " ms, " +
                  "mode " + (Deterministic() ? "deterministic" : "free") + "\n";
        report += "    seed: " + std::to_string(k.options.seed) +
                  " (YOXSIM_SEED=" + std::to_string(k.options.seed) + " reproduces)\n";
        if (Deterministic()) {
            report += k.strategy == StrategyKind::kPct
                          ? "    strategy: pct, depth " + std::to_string(k.pct.depth) + "\n"
                          : std::string("    strategy: walk\n");
        }
        report += "  threads:\n" + ThreadReport();
    }
    NoteReportedRule(rule);
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
    // _exit does not flush the standard streams, so buffered output would be lost without this.
    std::fflush(stdout);
    // Called after the report is written, so nothing the hook does can lose it.
    if (void (*end)() = g_report_end.load(); end != nullptr) {
        end();
    }
    // Skips static destructors and exit handlers, which could touch state that other threads are
    // still using.
    _exit(3);
}

}  // namespace yox::kernel::detail
