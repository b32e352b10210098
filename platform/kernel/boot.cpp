// Boot and shutdown of the simulated kernel.
#include <cstdlib>

#include "handles.hpp"
#include "kernel_state.hpp"
#include "timeline/kernel_hooks.hpp"
#include "yox/kernel/debug.hpp"
#include "yox/kernel/faults.hpp"
#include "yox/kernel/pool.hpp"
#include "yox/kernel/verifier.hpp"

namespace yox::kernel::detail {

void StartDpcProcessor();
void BootIo();
void ShutdownIo();
void ResetPool();
void ResetLockOrder();
std::vector<std::string> RunningThreads();
std::vector<std::string> LeakedThreadReferences();

namespace {

std::string Joined(const std::vector<std::string>& items) {
    std::string s;
    for (const auto& i : items) {
        s += (s.empty() ? "" : "; ") + i;
    }
    return s;
}

void RegisterCoreChecks() {
    RegisterEndOfLifeCheck("pool", [] {
        auto leaks = PoolLeaks();
        if (!leaks.empty()) {
            Fatal("pool leaked at the end of the run", Joined(leaks), "end of life");
        }
    });
    RegisterEndOfLifeCheck("threads", [] {
        std::vector<std::string> running;
        std::vector<std::string> refs;
        {
            KernelLock l;
            running = RunningThreads();
            refs = LeakedThreadReferences();
        }
        if (!running.empty()) {
            Fatal("threads still running at the end of the run", Joined(running), "end of life");
        }
        if (!refs.empty()) {
            Fatal("thread object references never released", Joined(refs), "end of life");
        }
    });
    RegisterEndOfLifeCheck("handles", [] {
        auto open = OpenHandles();
        if (!open.empty()) {
            Fatal("kernel handles never closed", Joined(open), "end of life");
        }
    });
}

// The seed picks how eagerly the scheduler switches at switch points, so that a few seeds cover
// both long uninterrupted runs and dense interleavings.
double SwitchProbabilityFor(uint64_t seed) {
    static constexpr double kChoices[] = {0.25, 0.05, 0.6, 0.01};
    return kChoices[seed % 4];
}

}  // namespace

}  // namespace yox::kernel::detail

namespace yox::kernel {

using namespace detail;

void Boot(const Options& options) {
    Kernel& k = K();
    if (k.booted) {
        Fatal("kernel booted twice", "Boot", "world");
    }
    ResetFaults();
    ClearDebugLines();
    const char* echo = std::getenv("YOXSIM_DEBUG");
    SetDebugEcho(echo != nullptr && echo[0] == '1');
    SetHandleCloser(HandleKind::kThread, [](void* object) {
        KernelLock l;
        --static_cast<PKTHREAD>(object)->rec->refs;
    });
    RegisterCoreChecks();
    BootIo();
    KernelLock l;
    k.options = options;
    k.rng.seed(options.seed);
    k.switch_probability = SwitchProbabilityFor(options.seed);
    SetUpStrategy(options.seed, static_cast<int>(options.strategy), options.pct_depth);
    k.virtual_now = 0;
    k.boot_real = std::chrono::steady_clock::now();
    k.stopping = false;
    k.trace_hash = 1469598103934665603ULL;
    k.switches = 0;
    Thread* main = NewThread("main", {}, false);
    main->state = ThreadState::kRunning;
    main->os = pthread_self();
    main->os_started = true;
    main->os_joined = true;  // never joined: it is the caller
    PctNewThread(main);
    k.running = main;
    SetCurrent(main);
    StartDpcProcessor();
    k.booted = true;
    timeline::Booted();
}

void Shutdown() {
    Kernel& k = K();
    if (!k.booted) {
        return;
    }
    {
        KernelLock l;
        auto running = RunningThreads();
        if (!running.empty()) {
            std::string names;
            for (auto& n : running) {
                names += n + " ";
            }
            Fatal("shutdown with threads still running", names, "Shutdown");
        }
        k.stopping = true;
        WakeDpcProcessor();
    }
    KeWaitForSingleObject(k.dpc_thread->object, Executive, KernelMode, FALSE, nullptr);
    std::vector<pthread_t> to_join;
    {
        KernelLock l;
        for (auto& t : k.threads) {
            if (t->os_started && !t->os_joined) {
                to_join.push_back(t->os);
                t->os_joined = true;
            }
        }
        k.booted = false;
    }
    for (pthread_t os : to_join) {
        pthread_join(os, nullptr);
    }
    KernelLock l;
    for (auto& t : k.threads) {
        delete t->object;
    }
    ReleaseContextStacks();
    k.threads.clear();
    k.runnable.clear();
    k.object_waiters.clear();
    k.spin_waiters.clear();
    k.deadlines.clear();
    k.running = nullptr;
    timeline::ShuttingDown(NowLocked());
    k.timers.clear();
    k.dpc_queue.clear();
    k.dpc_thread = nullptr;
    k.next_thread_id = 1;
    SetCurrent(nullptr);
    ResetHandles();
    ResetLockOrder();
    ShutdownIo();
    ResetPool();
}

}  // namespace yox::kernel
