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

// The switch itself: pushes the callee-saved registers on the current stack, stores the stack
// pointer through save, loads load and pops the next thread's registers. Everything else a thread
// owns lives on its stack. (glibc's swapcontext also saves the signal mask, a system call per
// switch that no simulated thread needs.)
extern "C" void yox_switch_stack(void** save, void* load);
#if defined(__x86_64__)
asm(R"(
    .text
    .globl yox_switch_stack
    .type yox_switch_stack, @function
yox_switch_stack:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size yox_switch_stack, .-yox_switch_stack
    .section .note.GNU-stack,"",@progbits
    .text
)");
constexpr size_t kSavedRegisters = 6;
#elif defined(__i386__)
asm(R"(
    .text
    .globl yox_switch_stack
    .type yox_switch_stack, @function
yox_switch_stack:
    movl 4(%esp), %eax
    movl 8(%esp), %edx
    pushl %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl %esp, (%eax)
    movl %edx, %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
    .size yox_switch_stack, .-yox_switch_stack
    .section .note.GNU-stack,"",@progbits
    .text
)");
constexpr size_t kSavedRegisters = 4;
#else
#error "the context switch is written for x86-64 and i386"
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
    // The first switch to the thread "returns" into ContextEntry as if it had been called: the
    // stack aligned to 16 bytes at the call, a null return address above it.
    auto top = reinterpret_cast<uintptr_t>(s.base) + s.size;
    top &= ~uintptr_t{15};
    auto* slot = reinterpret_cast<void**>(top);
    *--slot = nullptr;
    *--slot = reinterpret_cast<void*>(&ContextEntry);
    for (size_t i = 0; i < kSavedRegisters; ++i) {
        *--slot = nullptr;
    }
    t->context_sp = slot;
}

void SwitchContext(Thread* from, Thread* to) {
    SetCurrent(to);
    g_switching_from = from;
    void* fake_stack = nullptr;
#ifdef YOX_FIBER_ANNOTATIONS
    __sanitizer_start_switch_fiber(&fake_stack, to->sanitizer_stack, to->sanitizer_stack_size);
#endif
    yox_switch_stack(&from->context_sp, to->context_sp);
    Landed(fake_stack);
}

void LeaveContext(Thread* from, Thread* to) {
    SetCurrent(to);
    g_switching_from = from;
    g_ended = from;
#ifdef YOX_FIBER_ANNOTATIONS
    __sanitizer_start_switch_fiber(nullptr, to->sanitizer_stack, to->sanitizer_stack_size);
#endif
    void* discarded = nullptr;
    yox_switch_stack(&discarded, to->context_sp);
    std::abort();
}

void ReleaseContextStacks() {
    for (auto& t : K().threads) {
        GiveBackStack(t.get());
    }
}

}  // namespace yox::kernel::detail
