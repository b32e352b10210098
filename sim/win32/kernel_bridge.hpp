// What the Win32 layer asks of the simulated kernel, in plain types so that code built on
// <windows.h> can call it: handles to events and threads, waits, time, and the calling thread's
// identity. Handles belong to the calling thread's process.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "nt_status.hpp"

namespace yox::win32::kernel {

using Handle = void*;

Handle NewEvent(bool manual_reset, bool initially_signalled);
// False when the handle is not an event of this process.
bool SetEvent(Handle event);
bool ResetEvent(Handle event);

// A simulated thread of the calling process running body; its exit code is what body returns.
Handle NewThread(std::function<uint32_t()> body, uint32_t* id);
// Nullopt for a handle that is not a thread; the exit code once the thread has ended.
std::optional<std::optional<uint32_t>> ThreadExitCode(Handle thread);
uint32_t CurrentThreadId();
// The calling simulated thread's last error.
uint32_t& LastError();

bool CloseHandle(Handle handle);

// STATUS_WAIT_0 + i for the object that satisfied a wait for any (STATUS_WAIT_0 for all),
// STATUS_TIMEOUT, or STATUS_INVALID_HANDLE when a handle cannot be waited on.
nt::Status Wait(std::span<const Handle> handles, bool all, uint32_t milliseconds);

void Sleep(uint32_t milliseconds);
uint32_t TickCount();
// The machine's clock in 100-nanosecond units since boot.
int64_t Clock();

// The lock behind a critical section: not recursive, waits through the kernel.
void* NewLock();
void FreeLock(void* lock);
void AcquireLock(void* lock);
bool TryAcquireLock(void* lock);
void ReleaseLock(void* lock);

// The kernel's interlocked operations, switch points of the scheduler.
int32_t InterlockedExchangeAdd(volatile int32_t* addend, int32_t value);
int32_t InterlockedExchange(volatile int32_t* target, int32_t value);
int32_t InterlockedCompareExchange(volatile int32_t* destination, int32_t exchange,
                                   int32_t comparand);

}  // namespace yox::win32::kernel
