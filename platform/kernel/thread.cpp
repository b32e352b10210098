// Simulated threads: system threads created by drivers, the world's own threads, thread objects
// and their references, priorities. In free mode every simulated thread is an OS thread; in
// deterministic mode it is a context on the host thread, run only while it holds the simulated
// processor (thread_context.cpp).
#include <cxxabi.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "handles.hpp"
#include "kernel_state.hpp"
#include "timeline/kernel_hooks.hpp"
#include "yox/kernel/faults.hpp"
#include "yox/kernel/verifier.hpp"

namespace yox::kernel::detail {
namespace {

// Creates, ends and describes simulated threads, for drivers through the NT calls and for the
// world through StartThread and JoinThread. Both ways in build a record with NewThread, add a
// reference for whoever asked, and pass it to StartOsThread, all under one KernelLock. A thread
// ends in ExitCurrentThread, which signals its object and so lets a join go on. References are
// only counted: a count of zero frees nothing here, and the record stays in K().threads for the
// reports.
struct ObjectTypeTag {
    int unused;
} g_thread_type_tag;

// Compares addresses without following the pointer, so a bad one gives null, which both callers
// turn into a Fatal. They hold KernelLock during the search.
Thread* FromObject(PVOID object) {
    for (auto& t : K().threads) {
        if (t->object == object) {
            return t.get();
        }
    }
    return nullptr;
}

// Free mode: a simulated thread is an OS thread of its own.
void* Trampoline(void* arg) {
    auto* t = static_cast<Thread*>(arg);
    // Has to come before the body: kernel calls find their thread through Current(), and so does
    // ExitCurrentThread.
    SetCurrent(t);
    t->body();
    ExitCurrentThread();
    return nullptr;
}

}  // namespace

// Only builds the record; nothing runs until StartOsThread. The caller holds KernelLock, since the
// id counter and the thread list are shared.
Thread* NewThread(std::string name, std::function<void()> body, bool system) {
    Kernel& k = K();
    auto t = std::make_unique<Thread>();
    t->id = k.next_thread_id++;
    t->name = std::move(name);
    t->system = system;
    t->body = std::move(body);
    t->object = new _KTHREAD{};
    t->object->Header.Type = kThread;
    // Dispatcher headers give their size in LONGs, not bytes.
    t->object->Header.Size = sizeof(_KTHREAD) / sizeof(LONG);
    t->object->Header.SignalState = 0;
    // Takes calls that are given a PKTHREAD straight to the record, without a search.
    t->object->rec = t.get();
    t->refs = 1;  // the running thread's own reference
    // Taken before the move empties t; the record itself stays where it is.
    Thread* raw = t.get();
    k.threads.push_back(std::move(t));
    Trace(5, raw->id);
    return raw;
}

// Deterministic mode only queues the thread, and the scheduler decides when it first runs. Free
// mode starts it at once, so its body may be running before this returns.
void StartOsThread(Thread* t) {
    if (Deterministic()) {
        // Before PushRunnable, because PCT compares the priorities of everything in the runnable
        // list. Under the walk it does nothing.
        PctNewThread(t);
        PrepareContext(t);
        t->state = ThreadState::kRunnable;
        PushRunnable(t);
        return;
    }
    t->state = ThreadState::kRunning;
    timeline::ThreadRuns(*t, NowLocked());
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 1024 * 1024);
    if (pthread_create(&t->os, &attr, Trampoline, t) != 0) {
        Fatal("the host could not create an OS thread", t->name, "kernel");
    }
    pthread_attr_destroy(&attr);
    t->os_started = true;
}

void ExitCurrentThread() {
    Thread* self = Current();
    // What the world kept for this thread goes before the thread does; its destructors may
    // call into the kernel.
    std::map<const void*, std::any> locals = std::move(self->locals);
    // Emptied while KernelLock is not held, so a destructor can take it, and before the checks
    // below, so an IRQL or lock a destructor leaves behind is caught too.
    locals.clear();
    if (self->irql != PASSIVE_LEVEL) {
        Fatal("thread ended at raised IRQL", self->name, "thread exit");
    }
    if (!self->held_spin.empty()) {
        Fatal("thread ended holding a spin lock",
              self->name + ": " + ObjectName(self->held_spin[0]), "thread exit");
    }
    if (!self->held_mutex.empty()) {
        Fatal("thread ended owning a mutex", self->name + ": " + ObjectName(self->held_mutex[0]),
              "thread exit");
    }
    KernelLock l;
    self->state = ThreadState::kExited;
    // Set before SatisfyWaiters looks at the header, and not reset here, so a wait that begins
    // after the exit also finds it signalled.
    self->object->Header.SignalState = 1;
    // Drops the reference NewThread gave. What is left belongs to others: a driver's thread goes
    // from 2 to 1 here, the 1 being the handle's.
    --self->refs;
    Trace(6, self->id);
    timeline::ThreadExits(*self, NowLocked());
    SatisfyWaiters(&self->object->Header);
    HandOffOnExit(self);
}

std::string DescribeObject(DISPATCHER_HEADER* h) {
    const std::string state = SignalState(h) > 0 ? "signalled" : "not signalled";
    switch (h->Type) {
        case kEventNotification:
            return "notification event " + ObjectName(h) + " (" + state + ")";
        case kEventSynchronization:
            return "synchronization event " + ObjectName(h) + " (" + state + ")";
        case kMutant:
            return "mutex " + ObjectName(h) + " (" + (SignalState(h) > 0 ? "free" : "owned") + ")";
        case kThread:
            // The cast relies on Header being the first member of _KTHREAD.
            return "thread '" + reinterpret_cast<_KTHREAD*>(h)->rec->name + "'";
        case kTimerNotification:
        case kTimerSynchronization:
            return "timer " + ObjectName(h) + " (" + state + ")";
        default:
            return "object " + ObjectName(h);
    }
}

std::string ThreadReport() {
    std::string out;
    for (auto& t : K().threads) {
        // Indexed by the value of ThreadState, so the order must match the enumerators.
        static const char* const kStates[] = {"runnable", "running", "blocked", "exited"};
        out += "  [" + std::to_string(t->id) + "] " + t->name + ": " +
               kStates[static_cast<int>(t->state)] + ", IRQL " + std::to_string(t->irql);
        if (t->state == ThreadState::kBlocked) {
            const WaitState& w = t->wait;
            // Tested first: a spin lock wait has no objects either and would otherwise be reported
            // as a delay.
            if (w.spin != nullptr) {
                out += ", acquiring spin lock " + ObjectName(w.spin);
            } else if (w.dpc_idle) {
                out += ", waiting for DPCs";
            } else if (w.objects.empty()) {
                out += ", delaying";
            } else {
                out += w.type == WaitAny ? ", waiting for any of" : ", waiting for all of";
                for (DISPATCHER_HEADER* h : w.objects) {
                    out += " " + DescribeObject(h);
                }
            }
            if (w.deadline != kNoDeadline) {
                out += ", until " + std::to_string(w.deadline / kMillisecond) + " ms";
            }
            if (w.caller != nullptr) {
                out += ", in " + CallerName(w.caller);
            }
        }
        if (!t->held_spin.empty()) {
            out += ", holding " + std::to_string(t->held_spin.size()) + " spin lock(s)";
        }
        out += "\n";
    }
    return out;
}

// Names the nearest symbol at or below the address, without its parameters: 26 bytes into
// Foo::Bar(int) gives "Foo::Bar+0x1a".
std::string CallerName(const void* return_address) {
    Dl_info info{};
    if (return_address == nullptr || dladdr(return_address, &info) == 0 ||
        info.dli_sname == nullptr) {
        return "an unnamed routine";
    }
    const auto offset =
        static_cast<const char*>(return_address) - static_cast<const char*>(info.dli_saddr);
    char buf[32];
    snprintf(buf, sizeof buf, "+0x%tx", offset);
    int status = 0;
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    // A C name does not demangle and is used as it stands.
    std::string name = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
    std::free(demangled);
    return name.substr(0, name.find('(')) + buf;
}

std::vector<std::string> RunningThreads() {
    std::vector<std::string> out;
    for (auto& t : K().threads) {
        if (t->state != ThreadState::kExited && !t->kernel_own && t->name != "main") {
            out.push_back(t->name);
        }
    }
    return out;
}

// The thread's own reference went at exit, so any count left was taken by someone else and not
// given back.
std::vector<std::string> LeakedThreadReferences() {
    std::vector<std::string> out;
    for (auto& t : K().threads) {
        if (t->state == ThreadState::kExited && t->refs > 0) {
            out.push_back(t->name + " (" + std::to_string(t->refs) + ")");
        }
    }
    return out;
}

}  // namespace yox::kernel::detail

using namespace yox::kernel::detail;
using yox::kernel::ObjectName;

extern "C" {

// Only the tag's address matters, as an identity for ObReferenceObjectByHandle to compare.
POBJECT_TYPE g_thread_object_type = reinterpret_cast<POBJECT_TYPE>(&g_thread_type_tag);
POBJECT_TYPE* PsThreadType = &g_thread_object_type;

NTSTATUS NTAPI PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess,
                                    POBJECT_ATTRIBUTES ObjectAttributes, HANDLE ProcessHandle,
                                    PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                                    PVOID StartContext) {
    (void)DesiredAccess;
    (void)ObjectAttributes;
    (void)ProcessHandle;
    (void)ClientId;
    const void* caller = __builtin_return_address(0);
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        Fatal("PsCreateSystemThread above PASSIVE_LEVEL", "thread", CallerName(caller));
    }
    yox::kernel::SwitchPoint();
    // Fails before a record or handle exists, so there is nothing to undo, and *ThreadHandle is
    // left unwritten.
    if (yox::kernel::ShouldFail(yox::kernel::FaultSite::kThreadCreation)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::string name = CallerName(reinterpret_cast<const void*>(StartRoutine));
    // The address is the routine's entry, so "Worker+0x0" becomes "Worker".
    name = name.substr(0, name.find('+'));
    KernelLock l;
    Thread* t = NewThread(
        name, [StartRoutine, StartContext] { StartRoutine(StartContext); }, true);
    ++t->refs;  // the handle's
    *ThreadHandle = CreateHandle(HandleKind::kThread, t->object, "thread " + name);
    StartOsThread(t);
    // The new thread may run, even to its end, before the creator gets its handle back as a
    // result.
    YieldLocked(Current(), l);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI PsTerminateSystemThread(NTSTATUS ExitStatus) {
    (void)ExitStatus;
    ExitCurrentThread();  // on a context (deterministic mode) this never returns
    // Ends the OS thread without returning to Trampoline, which would run ExitCurrentThread a
    // second time.
    pthread_exit(nullptr);
}

PKTHREAD NTAPI KeGetCurrentThread(VOID) {
    Thread* t = Current();
    return t == nullptr ? nullptr : t->object;
}

// Stored and reported back only; PCT picks by pct_priority, not by this value.
KPRIORITY NTAPI KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority) {
    KernelLock l;
    const KPRIORITY old = Thread->rec->priority;
    Thread->rec->priority = Priority;
    return old;
}

KPRIORITY NTAPI KeQueryPriorityThread(PKTHREAD Thread) {
    KernelLock l;
    return Thread->rec->priority;
}

NTSTATUS NTAPI ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess,
                                         POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode,
                                         PVOID* Object,
                                         POBJECT_HANDLE_INFORMATION HandleInformation) {
    (void)DesiredAccess;
    (void)AccessMode;
    (void)HandleInformation;
    yox::kernel::SwitchPoint();
    void* object = LookupHandle(Handle, HandleKind::kThread);
    if (object == nullptr) {
        *Object = nullptr;
        return STATUS_INVALID_HANDLE;
    }
    // A null ObjectType skips the type check.
    if (ObjectType != nullptr && ObjectType != *PsThreadType) {
        *Object = nullptr;
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    KernelLock l;
    // The caller's own reference, to be given back with ObfDereferenceObject.
    ++static_cast<PKTHREAD>(object)->rec->refs;
    *Object = object;
    return STATUS_SUCCESS;
}

LONG_PTR FASTCALL ObfReferenceObject(PVOID Object) {
    KernelLock l;
    Thread* t = FromObject(Object);
    if (t == nullptr) {
        Fatal("reference to an object the kernel does not know", ObjectName(Object),
              CallerName(__builtin_return_address(0)));
    }
    return ++t->refs;
}

LONG_PTR FASTCALL ObfDereferenceObject(PVOID Object) {
    KernelLock l;
    Thread* t = FromObject(Object);
    if (t == nullptr || t->refs <= 0) {
        Fatal("dereference of an object without references", ObjectName(Object),
              CallerName(__builtin_return_address(0)));
    }
    return --t->refs;
}

}  // extern "C"

namespace yox::kernel {

PKTHREAD StartThread(std::string name, std::function<void()> body) {
    KernelLock l;
    Thread* t = NewThread(std::move(name), std::move(body), false);
    ++t->refs;  // the caller's
    StartOsThread(t);
    return t->object;
}

// Uses up the reference StartThread gave, so join once: the count goes 2 at the start, 1 at exit,
// 0 here, and a second join would end in the Fatal of ObfDereferenceObject.
void JoinThread(PKTHREAD thread) {
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObfDereferenceObject(thread);
}

std::string ThreadName(PKTHREAD thread) {
    KernelLock l;
    return thread->rec->name;
}

void Sleep(int64_t duration) {
    LARGE_INTEGER interval;
    // NT takes a negative interval as relative, in units of 100 ns: a duration of 10000 is 1 ms
    // from now.
    interval.QuadPart = -duration;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

}  // namespace yox::kernel
