// The I/O manager's own records: what it knows of each IRP, device and driver object, for the
// verifier's rules and the world's requests.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/kernel.h"

namespace yox::kernel::detail {

enum class IrpOwner {
    kDriver,     // from IoAllocateIrp: its allocator frees or reuses it
    kIoManager,  // built for a caller (BuildRequest, IoBuildDeviceIoControlRequest)
};

struct IrpInfo {
    IrpOwner owner = IrpOwner::kDriver;
    bool in_flight = false;    // sent with IoCallDriver and not yet completed or handed back
    uint64_t completions = 0;  // walks that ran to the end or were stopped by a routine
    uint64_t sends = 0;        // IoCallDriver calls: a routine's owner may send it again at once
    int pins = 0;              // CancelRequest in progress: the final free waits
    bool finished = false;     // the I/O manager's completion ran; freed when unpinned
    // I/O manager requests
    PKEVENT event = nullptr;
    PIO_STATUS_BLOCK iosb = nullptr;
    void* user_out = nullptr;
    ULONG user_out_length = 0;
    bool copy_out = false;
    void* system_buffer = nullptr;
    PMDL mdl = nullptr;
    // SL_ bits of each stack location as the completion walk found them, by location, and
    // whether the walk has passed the location since it was last sent down.
    std::vector<UCHAR> control_at_completion;
    std::vector<bool> passed;
    // By location: whether its driver sent the request on with a completion routine of its own,
    // and the dispatch routine that returned STATUS_PENDING before the location was marked. Such
    // a routine may still mark it (`if (Irp->PendingReturned) IoMarkIrpPending(Irp)`), so the
    // rule is checked when the completion walk reaches the location.
    std::vector<bool> routine_below;
    std::vector<PDRIVER_DISPATCH> unmarked_pending;
    PDEVICE_OBJECT device = nullptr;  // whose driver holds the request while it is in flight
    // The location a completion routine took the request back to with
    // STATUS_MORE_PROCESSING_REQUIRED (0: none since the last send); past the last location
    // for the allocator's own routine.
    int taken_back_at = 0;
};

struct IoState {
    std::mutex mu;
    std::map<PIRP, IrpInfo> irps;
    std::deque<std::pair<PIRP, size_t>> freed_irps;  // quarantine (poisoned)
    std::set<PIRP> freed_set;
    std::set<PDEVICE_OBJECT> devices;
    std::vector<PDEVICE_OBJECT> deleted_devices;  // kept poisoned until shutdown
    std::set<PDRIVER_OBJECT> drivers;
    // InjectCallDriverStatus: per target, the statuses to answer with, each for the requests
    // its filter takes (every request when it has none).
    std::map<PDEVICE_OBJECT, std::deque<std::pair<NTSTATUS, std::function<bool(PIRP)>>>> injected;
    std::map<PDEVICE_OBJECT, std::u16string> device_names;
    // By thread: the requests its dispatch routines are running for, innermost last, with the
    // stack location each was called at.
    std::map<const void*, std::vector<std::pair<PIRP, int>>> dispatching;
    // Locations the completion walk passed unmarked while their dispatch routine was still
    // running on another thread: a STATUS_PENDING it returns then is unmarked, whether or not
    // the request still exists by then.
    std::set<std::pair<PIRP, int>> passed_unmarked;
};

IoState& Io();

// IRP memory: allocated, tracked, and quarantined when freed.
PIRP NewIrp(CCHAR stack_size, IrpOwner owner);
void RetireIrp(PIRP irp);  // with Io().mu held
void ResetIo();
// Boot and shutdown of the I/O side (the I/O manager, names, registry, remove locks).
void BootIo();
void ShutdownIo();

}  // namespace yox::kernel::detail
