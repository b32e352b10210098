// Sending and completing requests: IoCallDriver with its stack-location bookkeeping, the
// completion walk with the completion routines' invoke flags and STATUS_MORE_PROCESSING_REQUIRED,
// pending propagation, cancellation, and the I/O manager's own completion of the requests it
// built. The verifier's I/O rules are checked here.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "io_state.hpp"
#include "kernel/kernel_state.hpp"
#include "yox/kernel/io.hpp"
#include "yox/kernel/timeline.hpp"
#include "yox/kernel/verifier.hpp"

namespace yox::kernel::detail {
namespace {

bool IsError(NTSTATUS s) {
    return static_cast<ULONG>(s) >= 0xC0000000u;
}

std::string IrpText(PIRP irp) {
    return "IRP " + ObjectName(irp);
}

IrpInfo* Find(IrpShard& shard, PIRP irp) {
    auto it = shard.irps.find(irp);
    return it == shard.irps.end() ? nullptr : &it->second;
}

size_t HeldSpinLocks() {
    Thread* t = Current();
    return t == nullptr ? 0 : t->held_spin.size();
}

// Whether the calling thread is inside the dispatch routine of a driver below `location` for
// this request (with the IRP's shard held): that driver has given the request up already.
bool DispatchedBelow(IrpShard& shard, PIRP irp, int location) {
    const void* self = Current();
    auto it = shard.dispatching.find(irp);
    if (self == nullptr || it == shard.dispatching.end()) {
        return false;
    }
    for (auto frame = it->second.rbegin(); frame != it->second.rend(); ++frame) {
        if (frame->first == self) {
            return frame->second < location;
        }
    }
    return false;
}

// Whether a dispatch routine called at `location` for this request is still running on some
// thread (with the IRP's shard held).
bool DispatchRunning(IrpShard& shard, PIRP irp, int location) {
    auto it = shard.dispatching.find(irp);
    if (it == shard.dispatching.end()) {
        return false;
    }
    return std::any_of(it->second.begin(), it->second.end(),
                       [&](const auto& frame) { return frame.second == location; });
}

// The calling thread's innermost dispatch frame for this request ends (with its shard held).
void EndDispatch(IrpShard& shard, PIRP irp, const void* self) {
    auto it = shard.dispatching.find(irp);
    auto& frames = it->second;
    for (auto frame = frames.end(); frame != frames.begin();) {
        --frame;
        if (frame->first == self) {
            frames.erase(frame);
            break;
        }
    }
    if (frames.empty()) {
        shard.dispatching.erase(it);
    }
}

// The I/O manager's part once no driver wants the request any more.
void FinishForCaller(PIRP irp) {
    IrpShard& shard = ShardOf(irp);
    PKEVENT event = nullptr;
    {
        std::lock_guard g(shard.mu);
        IrpInfo* info = Find(shard, irp);
        if (info->copy_out && !IsError(irp->IoStatus.Status) && info->user_out != nullptr) {
            // Windows copies Information bytes back whatever the caller's buffer holds.
            if (irp->IoStatus.Information > info->user_out_length) {
                Fatal("buffered request completed with Information larger than the caller's buffer",
                      IrpText(irp) + ": " + std::to_string(irp->IoStatus.Information) + " > " +
                          std::to_string(info->user_out_length),
                      "I/O manager completion");
            }
            if (irp->IoStatus.Information != 0) {
                std::memcpy(info->user_out, info->system_buffer, irp->IoStatus.Information);
            }
        }
        if (info->iosb != nullptr) {
            *info->iosb = irp->IoStatus;
        }
        event = info->event;
        info->finished = true;
        if (info->pins == 0) {
            RetireIrp(shard, irp);
        }
    }
    if (event != nullptr) {
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    }
}

}  // namespace
}  // namespace yox::kernel::detail

using namespace yox::kernel::detail;
using yox::kernel::ObjectName;

extern "C" {

NTSTATUS FASTCALL IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    const void* caller = __builtin_return_address(0);
    yox::kernel::SwitchPoint();
    IrpShard& shard = ShardOf(Irp);
    NTSTATUS injected = STATUS_SUCCESS;
    bool inject = false;
    {
        // The target's shard with the IRP's: IoDeleteDevice, holding both, either sees the
        // request in flight at the device or the request finds the device gone.
        DeviceShard& devices = ShardOf(DeviceObject);
        std::lock_guard device_guard(devices.mu);
        std::lock_guard g(shard.mu);
        IrpInfo* info = Find(shard, Irp);
        if (info == nullptr) {
            Fatal(WasFreed(shard, Irp) ? "IoCallDriver with an IRP already completed and freed"
                                       : "IoCallDriver with an unknown IRP",
                  IrpText(Irp), CallerName(caller));
        }
        if (!devices.devices.count(DeviceObject)) {
            Fatal("IoCallDriver to a device object that does not exist (deleted?)",
                  ObjectName(DeviceObject), CallerName(caller));
        }
        if (Irp->CurrentLocation <= 1) {
            Fatal("IoCallDriver without a next stack location", IrpText(Irp), CallerName(caller));
        }
        info->in_flight = true;
        info->device = DeviceObject;
        info->taken_back_at = 0;
        ++info->sends;
        // The sender's own location (past the last one: the request's builder).
        const size_t from = static_cast<size_t>(Irp->CurrentLocation);
        if (from < info->routine_below.size()) {
            info->routine_below[from] =
                IoGetNextIrpStackLocation(Irp)->CompletionRoutine != nullptr;
        }
        auto inj = devices.injected.find(DeviceObject);
        if (inj != devices.injected.end()) {
            for (auto it = inj->second.begin(); it != inj->second.end(); ++it) {
                if (!it->second || it->second(Irp)) {
                    injected = it->first;
                    inj->second.erase(it);
                    inject = true;
                    break;
                }
            }
        }
    }
    yox::kernel::timeline::IrpSent(Irp, DeviceObject);
    IoSetNextIrpStackLocation(Irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    stack->DeviceObject = DeviceObject;
    const int location = Irp->CurrentLocation;
    const void* self = Current();
    {
        std::lock_guard g(shard.mu);
        IrpInfo* info = Find(shard, Irp);
        info->passed[location] = false;
        info->routine_below[location] = false;
        info->unmarked_pending[location] = nullptr;
        if (!inject && self != nullptr) {
            shard.dispatching[Irp].emplace_back(self, location);
        }
    }
    if (inject) {
        Irp->IoStatus.Status = injected;
        Irp->IoStatus.Information = 0;
        IofCompleteRequest(Irp, IO_NO_INCREMENT);
        return injected;
    }
    const KIRQL irql = KeGetCurrentIrql();
    const size_t locks = HeldSpinLocks();
    PDRIVER_DISPATCH dispatch = DeviceObject->DriverObject->MajorFunction[stack->MajorFunction];
    const NTSTATUS status = dispatch(DeviceObject, Irp);
    // The verifier ends the run on a broken rule, so these checks may come before the frame
    // ends: nothing else sees the difference.
    if (KeGetCurrentIrql() != irql) {
        Fatal("dispatch routine returned at another IRQL than it was called at",
              CallerName(reinterpret_cast<const void*>(dispatch)), CallerName(caller));
    }
    if (HeldSpinLocks() != locks) {
        Fatal("dispatch routine returned holding a spin lock",
              CallerName(reinterpret_cast<const void*>(dispatch)), CallerName(caller));
    }
    if (self == nullptr && status != STATUS_PENDING) {
        return status;
    }
    // The frame's end and the pending-mark check in one hold of the shard.
    std::lock_guard g(shard.mu);
    bool passed_unmarked = false;
    if (self != nullptr) {
        EndDispatch(shard, Irp, self);
        passed_unmarked = shard.passed_unmarked.erase({Irp, location}) != 0;
    }
    if (status == STATUS_PENDING && passed_unmarked) {
        Fatal("STATUS_PENDING returned without marking the IRP pending",
              IrpText(Irp) + " in " + CallerName(reinterpret_cast<const void*>(dispatch)) +
                  " (completed meanwhile on another thread)",
              CallerName(caller));
    }
    if (status == STATUS_PENDING) {
        // The mark may already have been consumed by a completion on another thread: the walk
        // recorded what it found at this location.
        if (IrpInfo* info = Find(shard, Irp)) {
            const UCHAR control = info->passed[location]
                                      ? info->control_at_completion[location]
                                      : std::atomic_ref<UCHAR>(stack->Control).load();
            if ((control & SL_PENDING_RETURNED) == 0 && !info->passed[location] &&
                info->routine_below[location]) {
                // Sent on with a completion routine: that routine may mark it yet.
                info->unmarked_pending[location] = dispatch;
            } else if ((control & SL_PENDING_RETURNED) == 0) {
                Fatal("STATUS_PENDING returned without marking the IRP pending",
                      IrpText(Irp) + " in " + CallerName(reinterpret_cast<const void*>(dispatch)),
                      CallerName(caller));
            }
        }
    }
    return status;
}

VOID FASTCALL IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
    (void)PriorityBoost;
    const void* caller = __builtin_return_address(0);
    IrpShard& shard = ShardOf(Irp);
    IrpOwner owner{};
    {
        std::lock_guard g(shard.mu);
        IrpInfo* info = Find(shard, Irp);
        if (info == nullptr) {
            Fatal(WasFreed(shard, Irp) ? "IRP completed twice (it was already completed)"
                                       : "completion of an unknown IRP",
                  IrpText(Irp), CallerName(caller));
        }
        if (info->taken_back_at != 0 && DispatchedBelow(shard, Irp, info->taken_back_at)) {
            Fatal(
                "IRP completed twice (a completion routine above had taken it back with "
                "STATUS_MORE_PROCESSING_REQUIRED)",
                IrpText(Irp), CallerName(caller));
        }
        info->taken_back_at = 0;
        if (info->owner == IrpOwner::kDriver && !info->in_flight) {
            Fatal("IRP completed twice (no driver below owns it)", IrpText(Irp),
                  CallerName(caller));
        }
        owner = info->owner;
    }
    if (Irp->IoStatus.Status == STATUS_PENDING) {
        Fatal("IRP completed with STATUS_PENDING", IrpText(Irp), CallerName(caller));
    }
    // An IoCancelIrp on another thread may be exchanging the (null) routine meanwhile.
    if (std::atomic_ref<PDRIVER_CANCEL>(const_cast<PDRIVER_CANCEL&>(Irp->CancelRoutine))
            .load(std::memory_order_relaxed) != nullptr) {
        Fatal("IRP completed with a cancel routine still set", IrpText(Irp), CallerName(caller));
    }
    if (Irp->CurrentLocation > Irp->StackCount + 1) {
        Fatal("IRP completed past its first stack location", IrpText(Irp), CallerName(caller));
    }
    yox::kernel::SwitchPoint();
    while (Irp->CurrentLocation <= Irp->StackCount) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
        const int location = Irp->CurrentLocation;
        {
            std::lock_guard g(shard.mu);
            IrpInfo* info = Find(shard, Irp);
            info->control_at_completion[location] = stack->Control;
            info->passed[location] = true;
            if (info->unmarked_pending[location] != nullptr &&
                (stack->Control & SL_PENDING_RETURNED) == 0) {
                Fatal("STATUS_PENDING returned without marking the IRP pending",
                      IrpText(Irp) + " in " +
                          CallerName(
                              reinterpret_cast<const void*>(info->unmarked_pending[location])) +
                          " (nor did its completion routine mark it)",
                      CallerName(caller));
            }
            info->device = location < Irp->StackCount ? (stack + 1)->DeviceObject : nullptr;
            if ((stack->Control & SL_PENDING_RETURNED) == 0 &&
                DispatchRunning(shard, Irp, location)) {
                shard.passed_unmarked.insert({Irp, location});
            }
        }
        IoSkipCurrentIrpStackLocation(Irp);
        Irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) != 0;
        const NTSTATUS status = Irp->IoStatus.Status;
        const bool invoke =
            stack->CompletionRoutine != nullptr &&
            ((NT_SUCCESS(status) && (stack->Control & SL_INVOKE_ON_SUCCESS)) ||
             (!NT_SUCCESS(status) && (stack->Control & SL_INVOKE_ON_ERROR)) ||
             (std::atomic_ref<BOOLEAN>(Irp->Cancel).load(std::memory_order_relaxed) &&
              (stack->Control & SL_INVOKE_ON_CANCEL)));
        PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
        PVOID context = stack->Context;
        // The location is cleared before its routine runs, as the routine may reuse the IRP.
        stack->MinorFunction = 0;
        stack->Flags = 0;
        stack->Control = 0;
        stack->CompletionRoutine = nullptr;
        stack->Context = nullptr;
        stack->FileObject = nullptr;
        if (invoke) {
            PDEVICE_OBJECT device = Irp->CurrentLocation == Irp->StackCount + 1
                                        ? nullptr
                                        : IoGetCurrentIrpStackLocation(Irp)->DeviceObject;
            uint64_t sends = 0;
            {
                std::lock_guard g(shard.mu);
                IrpInfo* info = Find(shard, Irp);
                if (Irp->CurrentLocation == Irp->StackCount + 1) {
                    // A routine at the top belongs to whoever built the IRP: the request leaves
                    // the drivers here, whatever the routine answers.
                    info->in_flight = false;
                    yox::kernel::timeline::IrpLeaves(Irp);
                }
                sends = info->sends;
            }
            // Taken before the routine runs: once it answers STATUS_MORE_PROCESSING_REQUIRED the
            // IRP is its driver's again, which may already be reusing it on another thread.
            const int back_at = Irp->CurrentLocation;
            const bool stopped_below_top = back_at <= Irp->StackCount;
            const NTSTATUS answer = routine(device, Irp, context);
            if (answer == STATUS_MORE_PROCESSING_REQUIRED) {
                std::lock_guard g(shard.mu);
                IrpInfo* info = Find(shard, Irp);
                // The routine may have woken a thread that sent the request again already: the
                // new trip is not this walk's to account for.
                if (info != nullptr) {
                    ++info->completions;
                }
                if (info != nullptr && info->sends == sends) {
                    info->taken_back_at = back_at;
                    info->in_flight = stopped_below_top;
                    if (owner == IrpOwner::kDriver) {
                        info->in_flight = false;  // handed back to its allocator
                    }
                    yox::kernel::timeline::IrpLeaves(info->in_flight ? nullptr : Irp);
                }
                return;
            }
        } else if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) {
            IoMarkIrpPending(Irp);
        }
    }
    {
        std::lock_guard g(shard.mu);
        IrpInfo* info = Find(shard, Irp);
        ++info->completions;
        info->in_flight = false;
        yox::kernel::timeline::IrpLeaves(Irp);
    }
    if (owner == IrpOwner::kDriver) {
        Fatal(
            "an IRP a driver allocated was completed past its last stack location "
            "(its completion routine must return STATUS_MORE_PROCESSING_REQUIRED)",
            IrpText(Irp), CallerName(caller));
    }
    FinishForCaller(Irp);
}

BOOLEAN NTAPI IoCancelIrp(PIRP Irp) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // Drivers read the flag without the cancel spin lock.
    std::atomic_ref<BOOLEAN>(Irp->Cancel).store(TRUE, std::memory_order_relaxed);
    auto routine = reinterpret_cast<PDRIVER_CANCEL>(InterlockedExchangePointer(
        reinterpret_cast<PVOID volatile*>(&Irp->CancelRoutine), nullptr));
    if (routine == nullptr) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    Irp->CancelIrql = irql;
    routine(IoGetCurrentIrpStackLocation(Irp)->DeviceObject, Irp);
    return TRUE;
}

NTSTATUS NTAPI PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    return IofCallDriver(DeviceObject, Irp);
}

VOID NTAPI PoStartNextPowerIrp(PIRP Irp) {
    (void)Irp;
}

POWER_STATE NTAPI PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type,
                                  POWER_STATE State) {
    (void)DeviceObject;
    (void)Type;
    return State;
}

PIRP NTAPI IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject,
                                         PVOID InputBuffer, ULONG InputBufferLength,
                                         PVOID OutputBuffer, ULONG OutputBufferLength,
                                         BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                         PIO_STATUS_BLOCK IoStatusBlock) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        Fatal("IoBuildDeviceIoControlRequest above PASSIVE_LEVEL", "IRP",
              CallerName(__builtin_return_address(0)));
    }
    yox::kernel::IoRequest r;
    r.major = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    r.code = IoControlCode;
    r.in = InputBuffer;
    r.in_length = InputBufferLength;
    r.out = OutputBuffer;
    r.out_length = OutputBufferLength;
    return yox::kernel::BuildRequest(DeviceObject, r, Event, IoStatusBlock);
}

PVOID NTAPI MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                         MEMORY_CACHING_TYPE CacheType, PVOID BaseAddress,
                                         ULONG BugCheckOnFailure, ULONG Priority) {
    (void)AccessMode;
    (void)CacheType;
    (void)BaseAddress;
    (void)BugCheckOnFailure;
    (void)Priority;
    MemoryDescriptorList->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    MemoryDescriptorList->MappedSystemVa = MmGetMdlVirtualAddress(MemoryDescriptorList);
    return MemoryDescriptorList->MappedSystemVa;
}

VOID NTAPI MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList) {
    (void)BaseAddress;
    MemoryDescriptorList->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA;
}

VOID NTAPI MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList) {
    MemoryDescriptorList->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
    MemoryDescriptorList->MappedSystemVa = MmGetMdlVirtualAddress(MemoryDescriptorList);
}

PMDL NTAPI IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer,
                         BOOLEAN ChargeQuota, struct _IRP* Irp) {
    (void)SecondaryBuffer;
    (void)ChargeQuota;
    auto* mdl = static_cast<PMDL>(std::calloc(1, sizeof(MDL)));
    mdl->Size = sizeof(MDL);
    const auto va = reinterpret_cast<ULONG_PTR>(VirtualAddress);
    mdl->StartVa = reinterpret_cast<PVOID>(va & ~ULONG_PTR{0xFFF});
    mdl->ByteOffset = static_cast<ULONG>(va & 0xFFF);
    mdl->ByteCount = Length;
    if (Irp != nullptr) {
        Irp->MdlAddress = mdl;
    }
    return mdl;
}

VOID NTAPI IoFreeMdl(PMDL Mdl) {
    std::free(Mdl);
}

}  // extern "C"

namespace yox::kernel {

PIRP BuildRequest(PDEVICE_OBJECT device, const IoRequest& r, PKEVENT event, PIO_STATUS_BLOCK iosb) {
    PDEVICE_OBJECT top = TopOfStack(device);
    PIRP irp = NewIrp(top->StackSize, IrpOwner::kIoManager);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = r.major;
    next->MinorFunction = r.minor;
    next->FileObject = r.file;
    irp->Tail.Overlay.OriginalFileObject = r.file;
    irp->RequestorMode = UserMode;
    irp->UserEvent = event;
    irp->UserIosb = iosb;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;  // what a driver that ignores it leaves
    void* system_buffer = nullptr;
    bool copy_out = false;
    PMDL mdl = nullptr;
    // No bytes, no system buffer: a driver sees null, as on Windows.
    auto buffer = [&](size_t n) {
        system_buffer = n == 0 ? nullptr : std::calloc(1, n);
        return system_buffer;
    };
    switch (r.major) {
        case IRP_MJ_READ:
        case IRP_MJ_WRITE: {
            next->Parameters.Read.Length = r.major == IRP_MJ_READ ? r.out_length : r.in_length;
            void* user = r.major == IRP_MJ_READ ? r.out : const_cast<void*>(r.in);
            const ULONG length = next->Parameters.Read.Length;
            if (top->Flags & DO_BUFFERED_IO) {
                irp->AssociatedIrp.SystemBuffer = buffer(length);
                if (r.major == IRP_MJ_WRITE && length != 0) {
                    std::memcpy(system_buffer, r.in, length);
                }
                copy_out = r.major == IRP_MJ_READ;
            } else if (top->Flags & DO_DIRECT_IO) {
                mdl = IoAllocateMdl(user, length, FALSE, FALSE, irp);
            }
            irp->UserBuffer = user;
            break;
        }
        case IRP_MJ_DEVICE_CONTROL:
        case IRP_MJ_INTERNAL_DEVICE_CONTROL: {
            next->Parameters.DeviceIoControl.IoControlCode = r.code;
            next->Parameters.DeviceIoControl.InputBufferLength = r.in_length;
            next->Parameters.DeviceIoControl.OutputBufferLength = r.out_length;
            switch (r.code & 3) {
                case METHOD_BUFFERED:
                    irp->AssociatedIrp.SystemBuffer = buffer(std::max(r.in_length, r.out_length));
                    if (r.in != nullptr && r.in_length != 0) {
                        std::memcpy(system_buffer, r.in, r.in_length);
                    }
                    copy_out = r.out_length != 0;
                    break;
                case METHOD_IN_DIRECT:
                case METHOD_OUT_DIRECT:
                    irp->AssociatedIrp.SystemBuffer = buffer(r.in_length);
                    if (r.in != nullptr && r.in_length != 0) {
                        std::memcpy(system_buffer, r.in, r.in_length);
                    }
                    if (r.out != nullptr && r.out_length != 0) {
                        mdl = IoAllocateMdl(r.out, r.out_length, FALSE, FALSE, irp);
                    }
                    break;
                default:  // METHOD_NEITHER
                    next->Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void*>(r.in);
                    break;
            }
            irp->UserBuffer = r.out;
            break;
        }
        default:
            break;
    }
    if (system_buffer != nullptr) {
        irp->Flags |=
            IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (copy_out ? IRP_INPUT_OPERATION : 0);
    }
    IrpShard& shard = ShardOf(irp);
    std::lock_guard g(shard.mu);
    IrpInfo& info = shard.irps[irp];
    info.event = event;
    info.iosb = iosb;
    info.user_out = r.out;
    info.user_out_length = r.out_length;
    info.copy_out = copy_out;
    info.system_buffer = system_buffer;
    info.mdl = mdl;
    return irp;
}

bool CancelRequest(PIRP irp) {
    IrpShard& shard = ShardOf(irp);
    {
        std::lock_guard g(shard.mu);
        IrpInfo* info = detail::Find(shard, irp);
        if (info == nullptr || info->finished) {
            return false;
        }
        ++info->pins;
    }
    const bool cancelled = IoCancelIrp(irp) != FALSE;
    std::lock_guard g(shard.mu);
    IrpInfo* info = detail::Find(shard, irp);
    if (--info->pins == 0 && info->finished) {
        RetireIrp(shard, irp);
    }
    return cancelled;
}

void InjectCallDriverStatus(PDEVICE_OBJECT target, NTSTATUS status, int count,
                            const std::function<bool(PIRP)>& only) {
    DeviceShard& shard = ShardOf(target);
    std::lock_guard g(shard.mu);
    for (int i = 0; i < count; ++i) {
        shard.injected[target].emplace_back(status, only);
    }
}

size_t OutstandingIrps() {
    AllIrpShards all;
    size_t n = 0;
    for (const IrpShard& shard : Io().irp_shards) {
        n += shard.irps.size();
    }
    return n;
}

}  // namespace yox::kernel
