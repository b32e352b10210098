// IRP allocation and freeing. Freed IRPs are poisoned and held in quarantine, so that a request
// touched after its completion is caught (and, under AddressSanitizer, any read of it).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "io_state.hpp"
#include "kernel/kernel_state.hpp"
#include "kernel/poison.hpp"
#include "yox/kernel/faults.hpp"
#include "yox/kernel/verifier.hpp"

namespace yox::kernel::detail {
namespace {

constexpr uint8_t kIrpPoison = 0xEE;
constexpr size_t kQuarantine = 1024;
// Free mode, per shard: a freed IRP stays until this many more of its shard were freed, about
// kShardQuarantine * kIrpShards frees in all.
constexpr size_t kShardQuarantine = 128;

void Initialise(PIRP irp, USHORT size, CCHAR stack_size) {
    std::memset(irp, 0, size);
    irp->Type = IO_TYPE_IRP;
    irp->Size = size;
    irp->StackCount = stack_size;
    irp->CurrentLocation = static_cast<CHAR>(stack_size + 1);
    irp->Tail.Overlay.CurrentStackLocation =
        reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + stack_size;
    irp->ThreadListEntry.Flink = irp->ThreadListEntry.Blink = &irp->ThreadListEntry;
}

void Evict(Quarantine& q) {
    auto [irp, size] = q.irps.front();
    q.irps.pop_front();
    q.members.erase(irp);
    YOX_UNPOISON(irp, size);
    const auto* bytes = reinterpret_cast<const uint8_t*>(irp);
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] != kIrpPoison) {
            Fatal("IRP written after it was completed and freed", ObjectName(irp), "I/O manager");
        }
    }
    std::free(irp);
}

}  // namespace

IoState& Io() {
    static IoState io;
    return io;
}

// Fibonacci hashing of the address.
size_t ShardIndex(const void* p, size_t shards) {
    const uint64_t h =
        static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h >> 40) % shards;
}

IrpShard& ShardOf(PIRP irp) {
    return Io().irp_shards[ShardIndex(irp, IoState::kIrpShards)];
}

DeviceShard& ShardOf(PDEVICE_OBJECT device) {
    return Io().device_shards[ShardIndex(device, IoState::kDeviceShards)];
}

bool WasFreed(IrpShard& shard, PIRP irp) {
    if (Deterministic()) {
        IoState& io = Io();
        std::lock_guard g(io.quarantine_mu);
        return io.freed.members.count(irp) != 0;
    }
    return shard.freed.members.count(irp) != 0;
}

AllIrpShards::AllIrpShards() {
    for (IrpShard& shard : Io().irp_shards) {
        shard.mu.lock();
    }
}

AllIrpShards::~AllIrpShards() {
    auto& shards = Io().irp_shards;
    for (auto it = shards.rbegin(); it != shards.rend(); ++it) {
        it->mu.unlock();
    }
}

PIRP NewIrp(CCHAR stack_size, IrpOwner owner) {
    const USHORT size = IoSizeOfIrp(stack_size);
    auto* irp = static_cast<PIRP>(std::malloc(size));
    Initialise(irp, size, stack_size);
    IrpInfo info;
    info.owner = owner;
    info.control_at_completion.assign(static_cast<size_t>(stack_size) + 2, 0);
    info.passed.assign(static_cast<size_t>(stack_size) + 2, false);
    info.routine_below.assign(static_cast<size_t>(stack_size) + 2, false);
    info.unmarked_pending.assign(static_cast<size_t>(stack_size) + 2, nullptr);
    IrpShard& shard = ShardOf(irp);
    std::lock_guard g(shard.mu);
    shard.irps[irp] = std::move(info);
    return irp;
}

void RetireIrp(IrpShard& shard, PIRP irp) {
    auto it = shard.irps.find(irp);
    if (it != shard.irps.end()) {
        std::free(it->second.system_buffer);
        if (it->second.mdl != nullptr) {
            std::free(it->second.mdl);
        }
        shard.irps.erase(it);
    }
    const size_t size = irp->Size;
    std::memset(irp, kIrpPoison, size);
    YOX_POISON(irp, size);
    auto hold = [&](Quarantine& q, size_t limit) {
        q.irps.emplace_back(irp, size);
        q.members.insert(irp);
        while (q.irps.size() > limit) {
            Evict(q);
        }
    };
    if (Deterministic()) {
        IoState& io = Io();
        std::lock_guard g(io.quarantine_mu);
        hold(io.freed, kQuarantine);
    } else {
        hold(shard.freed, kShardQuarantine);
    }
}

void ResetIo() {
    IoState& io = Io();
    std::lock_guard objects(io.objects_mu);
    {
        AllIrpShards all;
        for (IrpShard& shard : io.irp_shards) {
            while (!shard.freed.irps.empty()) {
                Evict(shard.freed);
            }
        }
        {
            std::lock_guard g(io.quarantine_mu);
            while (!io.freed.irps.empty()) {
                Evict(io.freed);
            }
        }
        // Freed in address order, whichever shard holds them.
        std::vector<std::pair<PIRP, void*>> left;
        for (IrpShard& shard : io.irp_shards) {
            for (auto& [irp, info] : shard.irps) {
                left.emplace_back(irp, info.system_buffer);
            }
            shard.irps.clear();
            shard.dispatching.clear();
            shard.passed_unmarked.clear();
        }
        std::sort(left.begin(), left.end(),
                  [](const auto& a, const auto& b) { return std::less<PIRP>()(a.first, b.first); });
        for (auto [irp, system_buffer] : left) {
            std::free(system_buffer);
            std::free(irp);
        }
    }
    for (PDEVICE_OBJECT d : io.deleted_devices) {
        std::free(d);
    }
    io.deleted_devices.clear();
    for (DeviceShard& shard : io.device_shards) {
        std::lock_guard g(shard.mu);
        shard.devices.clear();
        shard.injected.clear();
    }
}

}  // namespace yox::kernel::detail

using namespace yox::kernel::detail;
using yox::kernel::ObjectName;

extern "C" {

PIRP NTAPI IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota) {
    (void)ChargeQuota;
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        Fatal("IoAllocateIrp above DISPATCH_LEVEL", "IRP", CallerName(__builtin_return_address(0)));
    }
    yox::kernel::SwitchPoint();
    if (yox::kernel::ShouldFail(yox::kernel::FaultSite::kIrpAllocation,
                                __builtin_return_address(0))) {
        return nullptr;
    }
    return NewIrp(StackSize, IrpOwner::kDriver);
}

VOID NTAPI IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize) {
    Initialise(Irp, PacketSize, StackSize);
}

VOID NTAPI IoReuseIrp(PIRP Irp, NTSTATUS Iostatus) {
    {
        IrpShard& shard = ShardOf(Irp);
        std::lock_guard g(shard.mu);
        auto it = shard.irps.find(Irp);
        if (it == shard.irps.end()) {
            Fatal("IoReuseIrp of an IRP the I/O manager does not know (freed?)", ObjectName(Irp),
                  CallerName(__builtin_return_address(0)));
        }
        if (it->second.in_flight) {
            Fatal("IoReuseIrp of an IRP that is still in a driver", ObjectName(Irp),
                  CallerName(__builtin_return_address(0)));
        }
        std::fill(it->second.control_at_completion.begin(), it->second.control_at_completion.end(),
                  0);
        std::fill(it->second.passed.begin(), it->second.passed.end(), false);
        std::fill(it->second.routine_below.begin(), it->second.routine_below.end(), false);
        std::fill(it->second.unmarked_pending.begin(), it->second.unmarked_pending.end(), nullptr);
    }
    const UCHAR flags = Irp->AllocationFlags;
    Initialise(Irp, Irp->Size, Irp->StackCount);
    Irp->AllocationFlags = flags;
    Irp->IoStatus.Status = Iostatus;
}

VOID NTAPI IoFreeIrp(PIRP Irp) {
    IrpShard& shard = ShardOf(Irp);
    std::lock_guard g(shard.mu);
    auto it = shard.irps.find(Irp);
    if (it == shard.irps.end()) {
        Fatal(WasFreed(shard, Irp) ? "IRP freed twice" : "IoFreeIrp of an unknown IRP",
              ObjectName(Irp), CallerName(__builtin_return_address(0)));
    }
    if (it->second.in_flight) {
        Fatal("IoFreeIrp of an IRP that is still in a driver", ObjectName(Irp),
              CallerName(__builtin_return_address(0)));
    }
    RetireIrp(shard, Irp);
}

}  // extern "C"
