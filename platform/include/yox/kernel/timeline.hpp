// Timelines: a recording of what the simulated machine did, written as Chrome trace-event JSON
// (Perfetto and chrome://tracing open it). A track per simulated thread (run slices, and waits
// with what they wait on), one per IRP (from IoCallDriver to its completion), one per USB pipe
// (URBs with the frames they used), DPCs and timers. Timestamps are the kernel's clock: virtual
// in deterministic mode, real in free mode. Only the latest events are kept (a ring).
//
// Recording starts at boot when YOXSIM_TRACE names a file (YOXSIM_TRACE_EVENTS sets the ring's
// size) or after Record(); the file is written at shutdown, so a process that boots several times
// leaves the last run's timeline.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/kernel.h"

namespace yox::kernel::timeline {

constexpr size_t kDefaultEvents = 1 << 20;

// Records from the next boot on and writes to path at each shutdown.
void Record(std::string path, size_t events = kDefaultEvents);
void Stop();
// The events recorded since the last boot, as the file will hold them.
std::string Json();

namespace detail {
inline std::atomic<bool> g_on{false};
void IrpSent(PIRP irp, PDEVICE_OBJECT device);
void IrpLeaves(PIRP irp);
void UrbHeld(PIRP irp, const void* device, uint8_t endpoint, int type, int64_t now);
void UrbFrame(PIRP irp, int64_t frame);
void UrbFinished(PIRP irp, const void* urb, int32_t status, uint32_t usbd, int64_t at);
}  // namespace detail

inline bool On() {
    return detail::g_on.load(std::memory_order_relaxed);
}

// Hooks at the seams. Each costs one load when nothing records.
// The I/O manager: a request sent (the first send begins it), and a request that left the drivers
// (completed to its sender, or handed back to its allocator).
inline void IrpSent(PIRP irp, PDEVICE_OBJECT device) {
    if (On()) {
        detail::IrpSent(irp, device);
    }
}
inline void IrpLeaves(PIRP irp) {
    if (On()) {
        detail::IrpLeaves(irp);
    }
}
// The USB bus: a URB held for a pipe (endpoint 0: the default pipe; type as USBD_PIPE_TYPE), a
// frame in which it moved data (a null IRP: none), its end as the driver will see it. A null IRP
// to IrpLeaves: nothing left.
inline void UrbHeld(PIRP irp, const void* device, uint8_t endpoint, int type, int64_t now) {
    if (On()) {
        detail::UrbHeld(irp, device, endpoint, type, now);
    }
}
inline void UrbFrame(PIRP irp, int64_t frame) {
    if (On()) {
        detail::UrbFrame(irp, frame);
    }
}
inline void UrbFinished(PIRP irp, const void* urb, int32_t status, uint32_t usbd, int64_t at) {
    if (On()) {
        detail::UrbFinished(irp, urb, status, usbd, at);
    }
}

}  // namespace yox::kernel::timeline
