// IRP allocation and freeing. Freed IRPs are poisoned and held in quarantine, so that a request
// touched after its completion is caught (and, under AddressSanitizer, any read of it).
#include <cstdlib>
#include <cstring>

#include "io_state.hpp"
#include "kernel/kernel_state.hpp"
#include "kernel/poison.hpp"
#include "yox/kernel/faults.hpp"
#include "yox/kernel/verifier.hpp"

namespace yox::kernel::detail {
namespace {

constexpr uint8_t kIrpPoison = 0xEE;
constexpr size_t kQuarantine = 1024;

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

void Evict(IoState& io) {
    auto [irp, size] = io.freed_irps.front();
    io.freed_irps.pop_front();
    io.freed_set.erase(irp);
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

PIRP NewIrp(CCHAR stack_size, IrpOwner owner) {
    const USHORT size = IoSizeOfIrp(stack_size);
    auto* irp = static_cast<PIRP>(std::malloc(size));
    Initialise(irp, size, stack_size);
    IoState& io = Io();
    std::lock_guard g(io.mu);
    IrpInfo info;
    info.owner = owner;
    info.control_at_completion.assign(static_cast<size_t>(stack_size) + 2, 0);
    info.passed.assign(static_cast<size_t>(stack_size) + 2, false);
    info.routine_below.assign(static_cast<size_t>(stack_size) + 2, false);
    info.unmarked_pending.assign(static_cast<size_t>(stack_size) + 2, nullptr);
    io.irps[irp] = std::move(info);
    return irp;
}

void RetireIrp(PIRP irp) {
    IoState& io = Io();
    auto it = io.irps.find(irp);
    if (it != io.irps.end()) {
        std::free(it->second.system_buffer);
        if (it->second.mdl != nullptr) {
            std::free(it->second.mdl);
        }
        io.irps.erase(it);
    }
    const size_t size = irp->Size;
    std::memset(irp, kIrpPoison, size);
    YOX_POISON(irp, size);
    io.freed_irps.emplace_back(irp, size);
    io.freed_set.insert(irp);
    while (io.freed_irps.size() > kQuarantine) {
        Evict(io);
    }
}

void ResetIo() {
    IoState& io = Io();
    std::lock_guard g(io.mu);
    while (!io.freed_irps.empty()) {
        Evict(io);
    }
    for (auto& [irp, info] : io.irps) {
        std::free(info.system_buffer);
        std::free(irp);
    }
    io.irps.clear();
    for (PDEVICE_OBJECT d : io.deleted_devices) {
        std::free(d);
    }
    io.deleted_devices.clear();
    io.devices.clear();
    io.injected.clear();
    io.dispatching.clear();
    io.passed_unmarked.clear();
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
    IoState& io = Io();
    {
        std::lock_guard g(io.mu);
        auto it = io.irps.find(Irp);
        if (it == io.irps.end()) {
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
    IoState& io = Io();
    std::lock_guard g(io.mu);
    auto it = io.irps.find(Irp);
    if (it == io.irps.end()) {
        Fatal(io.freed_set.count(Irp) ? "IRP freed twice" : "IoFreeIrp of an unknown IRP",
              ObjectName(Irp), CallerName(__builtin_return_address(0)));
    }
    if (it->second.in_flight) {
        Fatal("IoFreeIrp of an IRP that is still in a driver", ObjectName(Irp),
              CallerName(__builtin_return_address(0)));
    }
    RetireIrp(Irp);
}

}  // extern "C"
