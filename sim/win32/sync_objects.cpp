// Events, threads, waits and time behind the Win32 handles, as kernel objects: every wait is a
// kernel wait, so programs run in virtual time under the deterministic scheduler.
#include <atomic>
#include <vector>

#include "event_object.hpp"
#include "handle_table.hpp"
#include "kernel_bridge.hpp"
#include "yox/kernel/kernel.hpp"

namespace yox::win32::kernel {
namespace {

constexpr uint32_t kInfinite = 0xFFFFFFFF;

std::atomic<uint32_t> g_next_thread_id{4};
// Per simulated thread: its id (0 until known) and its last error (ERROR_SUCCESS at first).
::yox::kernel::ThreadLocal<uint32_t> t_thread_id;
::yox::kernel::ThreadLocal<uint32_t> t_last_error;

class ThreadObject : public Object {
  public:
    ~ThreadObject() override {
        if (thread_ != nullptr) {
            ObDereferenceObject(thread_);
        }
    }
    // Before the handle exists: the thread may end before StartThread returns.
    void Attach(PKTHREAD thread) { thread_ = thread; }
    PVOID Dispatcher() override { return thread_; }
    std::optional<uint32_t> ExitCode() const {
        if (!ended_.load()) {
            return std::nullopt;
        }
        return exit_code_.load();
    }
    void Ended(uint32_t code) {
        exit_code_.store(code);
        ended_.store(true);
    }

  private:
    PKTHREAD thread_ = nullptr;
    std::atomic<bool> ended_{false};
    std::atomic<uint32_t> exit_code_{0};
};

LARGE_INTEGER Relative(uint32_t milliseconds) {
    LARGE_INTEGER t;
    t.QuadPart = -static_cast<int64_t>(milliseconds) * yox::kernel::kMillisecond;
    return t;
}

}  // namespace

Handle NewEvent(bool manual_reset, bool initially_signalled) {
    return CurrentProcess().Insert(
        std::make_shared<EventObject>(manual_reset, initially_signalled));
}

bool SetEvent(Handle event) {
    auto e = CurrentProcess().LookupAs<EventObject>(event);
    if (!e) {
        return false;
    }
    e->Set();
    return true;
}

bool ResetEvent(Handle event) {
    auto e = CurrentProcess().LookupAs<EventObject>(event);
    if (!e) {
        return false;
    }
    e->Reset();
    return true;
}

Handle NewThread(std::function<uint32_t()> body, uint32_t* id) {
    std::shared_ptr<Process> process = CurrentProcessShared();
    const uint32_t tid = g_next_thread_id.fetch_add(4);
    auto object = std::make_shared<ThreadObject>();
    PKTHREAD thread =
        yox::kernel::StartThread(process->Name() + " thread " + std::to_string(tid),
                                 [process, tid, object, body = std::move(body)]() mutable {
                                     EnterProcess(process);
                                     t_thread_id.Get() = tid;
                                     object->Ended(body());
                                     // The kernel keeps this closure: what it holds must not
                                     // outlive the thread.
                                     object.reset();
                                     process.reset();
                                     body = nullptr;
                                 });
    object->Attach(thread);
    process->AddThread(thread);
    if (id != nullptr) {
        *id = tid;
    }
    return process->Insert(object);
}

std::optional<std::optional<uint32_t>> ThreadExitCode(Handle thread) {
    auto t = CurrentProcess().LookupAs<ThreadObject>(thread);
    if (!t) {
        return std::nullopt;
    }
    return t->ExitCode();
}

uint32_t& LastError() {
    return t_last_error.Get();
}

uint32_t CurrentThreadId() {
    uint32_t& id = t_thread_id.Get();
    if (id == 0) {
        id = g_next_thread_id.fetch_add(4);
    }
    return id;
}

bool CloseHandle(Handle handle) {
    return CurrentProcess().Close(handle);
}

nt::Status Wait(std::span<const Handle> handles, bool all, uint32_t milliseconds) {
    std::vector<std::shared_ptr<Object>> objects;  // alive for the whole wait
    std::vector<PVOID> dispatchers;
    for (Handle h : handles) {
        auto object = CurrentProcess().Lookup(h);
        if (!object) {
            return nt::kInvalidHandle;
        }
        dispatchers.push_back(object->Dispatcher());
        objects.push_back(std::move(object));
    }
    LARGE_INTEGER timeout = Relative(milliseconds);
    PLARGE_INTEGER t = milliseconds == kInfinite ? nullptr : &timeout;
    if (dispatchers.size() == 1) {
        return KeWaitForSingleObject(dispatchers[0], UserRequest, UserMode, FALSE, t);
    }
    std::vector<KWAIT_BLOCK> blocks(dispatchers.size());
    return KeWaitForMultipleObjects(static_cast<ULONG>(dispatchers.size()), dispatchers.data(),
                                    all ? WaitAll : WaitAny, UserRequest, UserMode, FALSE, t,
                                    blocks.data());
}

void Sleep(uint32_t milliseconds) {
    if (milliseconds == 0) {
        yox::kernel::SwitchPoint();
        return;
    }
    if (milliseconds == kInfinite) {
        KEVENT never;
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        KeWaitForSingleObject(&never, UserRequest, UserMode, FALSE, nullptr);
        return;
    }
    yox::kernel::Sleep(static_cast<int64_t>(milliseconds) * yox::kernel::kMillisecond);
}

uint32_t TickCount() {
    return static_cast<uint32_t>(yox::kernel::Now() / yox::kernel::kMillisecond);
}

int64_t Clock() {
    return yox::kernel::Now();
}

void* NewLock() {
    auto* free = new KEVENT;
    KeInitializeEvent(free, SynchronizationEvent, TRUE);
    return free;
}

void FreeLock(void* lock) {
    delete static_cast<PKEVENT>(lock);
}

void AcquireLock(void* lock) {
    KeWaitForSingleObject(lock, UserRequest, UserMode, FALSE, nullptr);
}

bool TryAcquireLock(void* lock) {
    LARGE_INTEGER now;
    now.QuadPart = 0;
    return KeWaitForSingleObject(lock, UserRequest, UserMode, FALSE, &now) == STATUS_SUCCESS;
}

void ReleaseLock(void* lock) {
    KeSetEvent(static_cast<PKEVENT>(lock), IO_NO_INCREMENT, FALSE);
}

int32_t InterlockedExchangeAdd(volatile int32_t* addend, int32_t value) {
    return ::InterlockedExchangeAdd(addend, value);
}

int32_t InterlockedExchange(volatile int32_t* target, int32_t value) {
    return ::InterlockedExchange(target, value);
}

int32_t InterlockedCompareExchange(volatile int32_t* destination, int32_t exchange,
                                   int32_t comparand) {
    return ::InterlockedCompareExchange(destination, exchange, comparand);
}

}  // namespace yox::win32::kernel
