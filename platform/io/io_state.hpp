// The I/O manager's own records: what it knows of each IRP, device and driver object, for the
// verifier's rules and the world's requests.
#pragma once

#include <array>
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

// Freed IRPs, poisoned, oldest first.
struct Quarantine {
    std::deque<std::pair<PIRP, size_t>> irps;
    std::set<PIRP> members;
};

// The IRPs' records, spread over shards by the IRP's address so that requests on different
// threads seldom meet on a lock. A shard's mutex guards its records and, for its IRPs, the
// dispatch frames, the passed-unmarked marks (both may outlive the IRP they name) and, in free
// mode, the quarantine of the freed ones. Ordered maps: their allocations do not depend on
// which shard an address falls in, so deterministic runs keep one heap history.
struct alignas(64) IrpShard {
    std::mutex mu;
    std::map<PIRP, IrpInfo> irps;
    // By IRP: the dispatch routines running for it, as (thread, stack location) in call order.
    // A thread's own frames nest, so its innermost one for the IRP is its last one here.
    std::map<PIRP, std::vector<std::pair<const void*, int>>> dispatching;
    // Locations the completion walk passed unmarked while their dispatch routine was still
    // running on another thread: a STATUS_PENDING it returns then is unmarked, whether or not
    // the request still exists by then.
    std::set<std::pair<PIRP, int>> passed_unmarked;
    Quarantine freed;
};

// Device objects by address, likewise: IoCallDriver needs only its target's shard.
struct alignas(64) DeviceShard {
    std::mutex mu;
    std::set<PDEVICE_OBJECT> devices;
    std::map<PDEVICE_OBJECT, std::u16string> device_names;
    // InjectCallDriverStatus: per target, the statuses to answer with, each for the requests
    // its filter takes (every request when it has none).
    std::map<PDEVICE_OBJECT, std::deque<std::pair<NTSTATUS, std::function<bool(PIRP)>>>> injected;
};

// Lock order: objects_mu, then one device shard, then IRP shards by index, then quarantine_mu.
struct IoState {
    // IoDeleteDevice holds every IRP shard at once: few enough that a thread's held locks stay
    // within what ThreadSanitizer's deadlock detector follows (64).
    static constexpr size_t kIrpShards = 32;
    static constexpr size_t kDeviceShards = 64;

    // Driver objects, their device lists, writes to device stacks (AttachedDevice), and the
    // deleted devices.
    std::mutex objects_mu;
    std::set<PDRIVER_OBJECT> drivers;
    std::vector<PDEVICE_OBJECT> deleted_devices;  // kept poisoned until shutdown
    std::array<DeviceShard, kDeviceShards> device_shards;
    std::array<IrpShard, kIrpShards> irp_shards;
    // Deterministic mode's one quarantine: which freed IRP leaves it, and so the heap's reuse,
    // must not depend on where the heap lies (shards go by address).
    std::mutex quarantine_mu;
    Quarantine freed;
};

IoState& Io();
// Spreads addresses over shards (heap blocks are aligned, so the low bits alone would crowd a few).
size_t ShardIndex(const void* p, size_t shards);
IrpShard& ShardOf(PIRP irp);
DeviceShard& ShardOf(PDEVICE_OBJECT device);
bool WasFreed(IrpShard& shard, PIRP irp);  // in the quarantine (with shard.mu held)

// Every IRP shard held at once (in index order): a consistent view of all requests.
class AllIrpShards {
  public:
    AllIrpShards();
    ~AllIrpShards();
    AllIrpShards(const AllIrpShards&) = delete;
    AllIrpShards& operator=(const AllIrpShards&) = delete;
};

// IRP memory: allocated, tracked, and quarantined when freed.
PIRP NewIrp(CCHAR stack_size, IrpOwner owner);
void RetireIrp(IrpShard& shard, PIRP irp);  // with shard.mu held (the IRP's shard)
void ResetIo();
// Boot and shutdown of the I/O side (the I/O manager, names, registry, remove locks).
void BootIo();
void ShutdownIo();

}  // namespace yox::kernel::detail
