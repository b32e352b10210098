// Deterministic mode's simulated threads as user-space contexts on one host thread: a switch is a
// context swap, not a hand-off between OS threads through the host's scheduler. The kernel lock
// is held at every switch and passes to the thread switched to. "main" keeps the host's stack;
// every other thread gets a mapped stack with a guard page, reused once its thread has ended.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include "kernel_state.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define YOX_FIBER_ANNOTATIONS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define YOX_FIBER_ANNOTATIONS 1
#endif
#endif
#ifdef YOX_FIBER_ANNOTATIONS
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace yox::kernel::detail {

void ReleaseHandedOverKernelLock();

namespace {

// Instrumented frames are several times larger; the mapping is reserved, not committed.
#ifdef YOX_FIBER_ANNOTATIONS
constexpr size_t kStackSize = 8u << 20;
#else
constexpr size_t kStackSize = 1u << 20;
#endif

struct Stack {
    void* base;
    size_t size;
};

std::vector<Stack>& FreeStacks() {
    static std::vector<Stack> stacks;
    return stacks;
}

Thread* g_switching_from = nullptr;  // the thread whose switch is landing
Thread* g_ended = nullptr;           // a thread that left its context for good

size_t PageSize() {
    static const auto size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

Stack TakeStack() {
    auto& free = FreeStacks();
    if (!free.empty()) {
        const Stack s = free.back();
        free.pop_back();
#ifdef YOX_FIBER_ANNOTATIONS
        ASAN_UNPOISON_MEMORY_REGION(s.base, s.size);  // frames of the ended thread never returned
#endif
        return s;
    }
    const size_t total = kStackSize + PageSize();
    void* p = mmap(nullptr, total, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (p == MAP_FAILED) {
        Fatal("the host could not map a thread stack", "context", "kernel");
    }
    mprotect(p, PageSize(), PROT_NONE);  // a guard page: an overflow faults at once
    return {static_cast<char*>(p) + PageSize(), kStackSize};
}

void GiveBackStack(Thread* t) {
    if (t->stack != nullptr) {
        FreeStacks().push_back({t->stack, t->stack_size});
        t->stack = nullptr;
    }
}

// Every arrival on a context: completes the sanitizer's switch and reuses the stack of a thread
// that ended on the way here (nothing runs on it any more).
void Landed(void* fake_stack) {
#ifdef YOX_FIBER_ANNOTATIONS
    const void* bottom = nullptr;
    size_t size = 0;
    __sanitizer_finish_switch_fiber(fake_stack, &bottom, &size);
    if (g_switching_from != nullptr && g_switching_from->sanitizer_stack == nullptr) {
        g_switching_from->sanitizer_stack = bottom;  // "main": learnt when it first leaves
        g_switching_from->sanitizer_stack_size = size;
    }
#else
    (void)fake_stack;
#endif
    g_switching_from = nullptr;
    if (g_ended != nullptr) {
        GiveBackStack(g_ended);
        g_ended = nullptr;
    }
}

void ContextEntry() {
    Landed(nullptr);
    Thread* t = Current();
    // The kernel lock came with the processor; the body runs without it.
    ReleaseHandedOverKernelLock();
    t->body();
    ExitCurrentThread();
    std::abort();  // an ended thread's context is never resumed
}

}  // namespace

bool OnContext(Thread* t) {
    return t->stack != nullptr;
}

void PrepareContext(Thread* t) {
    const Stack s = TakeStack();
    t->stack = s.base;
    t->stack_size = s.size;
    t->sanitizer_stack = s.base;
    t->sanitizer_stack_size = s.size;
    getcontext(&t->context);
    t->context.uc_stack.ss_sp = s.base;
    t->context.uc_stack.ss_size = s.size;
    t->context.uc_link = nullptr;
    makecontext(&t->context, ContextEntry, 0);
}

void SwitchContext(Thread* from, Thread* to) {
    SetCurrent(to);
    g_switching_from = from;
    void* fake_stack = nullptr;
#ifdef YOX_FIBER_ANNOTATIONS
    __sanitizer_start_switch_fiber(&fake_stack, to->sanitizer_stack, to->sanitizer_stack_size);
#endif
    swapcontext(&from->context, &to->context);
    Landed(fake_stack);
}

void LeaveContext(Thread* from, Thread* to) {
    SetCurrent(to);
    g_switching_from = from;
    g_ended = from;
#ifdef YOX_FIBER_ANNOTATIONS
    __sanitizer_start_switch_fiber(nullptr, to->sanitizer_stack, to->sanitizer_stack_size);
#endif
    setcontext(&to->context);
    std::abort();
}

void ReleaseContextStacks() {
    for (auto& t : K().threads) {
        GiveBackStack(t.get());
    }
}

}  // namespace yox::kernel::detail
