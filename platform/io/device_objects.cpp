// Driver and device objects, device stacks and file objects.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>

#include "io_state.hpp"
#include "kernel/kernel_state.hpp"
#include "object_names.hpp"
#include "registry_tree.hpp"
#include "yox/kernel/faults.hpp"
#include "yox/kernel/io.hpp"
#include "yox/kernel/objects.hpp"
#include "yox/kernel/verifier.hpp"

namespace yox::kernel::detail {
namespace {

constexpr uint8_t kDeletedPoison = 0xDE;

NTSTATUS NTAPI InvalidDeviceRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    (void)DeviceObject;
    Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    Irp->IoStatus.Information = 0;
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

void CheckPassive(const char* routine, const void* caller) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        Fatal(std::string(routine) + " above PASSIVE_LEVEL", routine, CallerName(caller));
    }
}

std::string Joined(const std::vector<std::string>& items) {
    std::string s;
    for (const auto& i : items) {
        s += (s.empty() ? "" : "; ") + i;
    }
    return s;
}

// Objects gathered from the shards, in the address order one table would hold them in.
template <typename V>
void SortByAddress(std::vector<std::pair<PDEVICE_OBJECT, V>>& objects) {
    std::sort(objects.begin(), objects.end(), [](const auto& a, const auto& b) {
        return std::less<PDEVICE_OBJECT>()(a.first, b.first);
    });
}

}  // namespace

void BootIo() {
    ResetRegistry();
    RegisterRegistryHandles();
    RegisterObjectNameChecks();
    RegisterEndOfLifeCheck("device objects", [] {
        std::vector<std::pair<PDEVICE_OBJECT, std::optional<std::u16string>>> devices;
        for (DeviceShard& shard : Io().device_shards) {
            std::lock_guard g(shard.mu);
            for (PDEVICE_OBJECT d : shard.devices) {
                auto name = shard.device_names.find(d);
                devices.emplace_back(d, name != shard.device_names.end()
                                            ? std::optional(name->second)
                                            : std::nullopt);
            }
        }
        // Named in address order, as one table would list them (a first name numbers it).
        SortByAddress(devices);
        std::vector<std::string> left;
        left.reserve(devices.size());
        for (const auto& [d, name] : devices) {
            left.push_back(ObjectName(d) + (name ? " " + Narrow(*name) : ""));
        }
        if (!left.empty()) {
            Fatal("device objects left at the end of the run", Joined(left), "end of life");
        }
    });
    RegisterEndOfLifeCheck("irps", [] {
        std::vector<std::string> left;
        {
            AllIrpShards all;
            std::vector<PIRP> irps;
            for (IrpShard& shard : Io().irp_shards) {
                for (const auto& entry : shard.irps) {
                    irps.push_back(entry.first);
                }
            }
            std::sort(irps.begin(), irps.end(), std::less<PIRP>());
            left.reserve(irps.size());
            for (PIRP irp : irps) {
                PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
                const bool sent = irp->CurrentLocation <= irp->StackCount;
                left.push_back("IRP " + ObjectName(irp) +
                               (sent ? " major " + std::to_string(s->MajorFunction) + " at " +
                                           ObjectName(s->DeviceObject)
                                     : std::string(" not sent")));
            }
        }
        if (!left.empty()) {
            Fatal("IRPs outstanding at the end of the run", Joined(left), "end of life");
        }
    });
}

void ShutdownIo() {
    ResetIo();
    ResetObjectNames();
}

}  // namespace yox::kernel::detail

using namespace yox::kernel::detail;
using yox::kernel::ObjectName;

extern "C" {

NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                              PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                              ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                              PDEVICE_OBJECT* DeviceObject) {
    const void* caller = __builtin_return_address(0);
    CheckPassive("IoCreateDevice", caller);
    yox::kernel::SwitchPoint();
    *DeviceObject = nullptr;
    if (yox::kernel::ShouldFail(yox::kernel::FaultSite::kDeviceCreation)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const size_t base = (sizeof(DEVICE_OBJECT) + 15) & ~size_t{15};
    auto* d = static_cast<PDEVICE_OBJECT>(std::calloc(1, base + DeviceExtensionSize));
    d->Type = IO_TYPE_DEVICE;
    d->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
    d->DriverObject = DriverObject;
    d->Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0) |
               (DeviceName != nullptr ? DO_DEVICE_HAS_NAME : 0);
    d->Characteristics = DeviceCharacteristics;
    d->DeviceExtension = DeviceExtensionSize != 0 ? reinterpret_cast<char*>(d) + base : nullptr;
    d->DeviceType = DeviceType;
    d->StackSize = 1;
    KeInitializeEvent(&d->DeviceLock, SynchronizationEvent, TRUE);
    if (DeviceName != nullptr) {
        const NTSTATUS s = RegisterDeviceName(ToU16(DeviceName), d);
        if (!NT_SUCCESS(s)) {
            std::free(d);
            return s;
        }
    }
    IoState& io = Io();
    std::lock_guard objects(io.objects_mu);
    DeviceShard& shard = ShardOf(d);
    std::lock_guard g(shard.mu);
    d->NextDevice = DriverObject->DeviceObject;
    DriverObject->DeviceObject = d;
    shard.devices.insert(d);
    if (DeviceName != nullptr) {
        shard.device_names[d] = ToU16(DeviceName);
    }
    *DeviceObject = d;
    return STATUS_SUCCESS;
}

VOID NTAPI IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
    const void* caller = __builtin_return_address(0);
    CheckPassive("IoDeleteDevice", caller);
    yox::kernel::SwitchPoint();
    IoState& io = Io();
    {
        std::lock_guard objects(io.objects_mu);
        DeviceShard& shard = ShardOf(DeviceObject);
        std::lock_guard g(shard.mu);
        if (!shard.devices.count(DeviceObject)) {
            Fatal("IoDeleteDevice of a device object that does not exist (deleted twice?)",
                  ObjectName(DeviceObject), CallerName(caller));
        }
        if (DeviceObject->AttachedDevice != nullptr) {
            Fatal("IoDeleteDevice while another device is attached to it", ObjectName(DeviceObject),
                  CallerName(caller));
        }
        {
            // Every shard at once, with the device's: IoCallDriver holds the device's shard with
            // the IRP's, so a request is either seen in flight here or finds the device gone.
            AllIrpShards all;
            PIRP still_in = nullptr;  // the lowest address, as one table would list it first
            for (IrpShard& irps : io.irp_shards) {
                for (auto& [irp, info] : irps.irps) {
                    // From the I/O manager's record, not the IRP: a request its allocator is
                    // sending again may not have its new location yet.
                    if (info.in_flight && info.device == DeviceObject &&
                        (still_in == nullptr || std::less<PIRP>()(irp, still_in))) {
                        still_in = irp;
                    }
                }
            }
            if (still_in != nullptr) {
                Fatal("IoDeleteDevice with an IRP still in the device's driver",
                      ObjectName(DeviceObject) + ", IRP " + ObjectName(still_in),
                      CallerName(caller));
            }
        }
        PDEVICE_OBJECT* link = &DeviceObject->DriverObject->DeviceObject;
        while (*link != nullptr && *link != DeviceObject) {
            link = &(*link)->NextDevice;
        }
        if (*link == DeviceObject) {
            *link = DeviceObject->NextDevice;
        }
        shard.devices.erase(DeviceObject);
        shard.device_names.erase(DeviceObject);
        shard.injected.erase(DeviceObject);
    }
    UnregisterDeviceName(DeviceObject);
    ForgetDeviceRegistryKeys(DeviceObject);
    // Kept, poisoned, until shutdown: a driver that touches a deleted device reads garbage.
    std::memset(DeviceObject, kDeletedPoison, DeviceObject->Size);
    std::lock_guard g(io.objects_mu);
    io.deleted_devices.push_back(DeviceObject);
}

PDEVICE_OBJECT NTAPI IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice,
                                                 PDEVICE_OBJECT TargetDevice) {
    yox::kernel::SwitchPoint();
    IoState& io = Io();
    std::lock_guard objects(io.objects_mu);
    {
        DeviceShard& shard = ShardOf(TargetDevice);
        std::lock_guard g(shard.mu);
        if (!shard.devices.count(TargetDevice)) {
            return nullptr;
        }
    }
    PDEVICE_OBJECT top = TargetDevice;
    while (top->AttachedDevice != nullptr) {
        top = top->AttachedDevice;
    }
    // Sized before it is linked: TopOfStack walks the links without a lock.
    SourceDevice->StackSize = static_cast<CCHAR>(top->StackSize + 1);
    SourceDevice->AlignmentRequirement = top->AlignmentRequirement;
    std::atomic_ref<PDEVICE_OBJECT>(top->AttachedDevice)
        .store(SourceDevice, std::memory_order_release);
    return top;
}

VOID NTAPI IoDetachDevice(PDEVICE_OBJECT TargetDevice) {
    yox::kernel::SwitchPoint();
    std::lock_guard g(Io().objects_mu);
    std::atomic_ref<PDEVICE_OBJECT>(TargetDevice->AttachedDevice)
        .store(nullptr, std::memory_order_release);
}

}  // extern "C"

namespace yox::kernel {

PDRIVER_OBJECT CreateDriverObject(std::u16string_view name) {
    const size_t bytes =
        sizeof(DRIVER_OBJECT) + sizeof(DRIVER_EXTENSION) + (name.size() + 1) * sizeof(WCHAR);
    auto* d = static_cast<PDRIVER_OBJECT>(std::calloc(1, bytes));
    d->Type = IO_TYPE_DRIVER;
    d->Size = sizeof(DRIVER_OBJECT);
    d->DriverExtension = reinterpret_cast<PDRIVER_EXTENSION>(d + 1);
    d->DriverExtension->DriverObject = d;
    auto* text = reinterpret_cast<PWSTR>(d->DriverExtension + 1);
    std::memcpy(text, name.data(), name.size() * sizeof(WCHAR));
    d->DriverName.Buffer = text;
    d->DriverName.Length = static_cast<USHORT>(name.size() * sizeof(WCHAR));
    d->DriverName.MaximumLength = static_cast<USHORT>(d->DriverName.Length + sizeof(WCHAR));
    for (auto& f : d->MajorFunction) {
        f = InvalidDeviceRequest;
    }
    std::lock_guard g(Io().objects_mu);
    Io().drivers.insert(d);
    return d;
}

void DeleteDriverObject(PDRIVER_OBJECT driver) {
    {
        std::lock_guard g(Io().objects_mu);
        if (driver->DeviceObject != nullptr) {
            Fatal("driver object deleted while it still has device objects", ObjectName(driver),
                  "world");
        }
        Io().drivers.erase(driver);
    }
    std::free(driver);
}

std::vector<PDEVICE_OBJECT> DeviceObjectsOf(PDRIVER_OBJECT driver) {
    std::lock_guard g(Io().objects_mu);
    std::vector<PDEVICE_OBJECT> out;
    for (PDEVICE_OBJECT d = driver->DeviceObject; d != nullptr; d = d->NextDevice) {
        out.push_back(d);
    }
    return out;
}

// Without a lock: each link changes by one store, an attached device is complete before it is
// linked, and every request reads the stack here.
PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT device) {
    while (PDEVICE_OBJECT above = std::atomic_ref<PDEVICE_OBJECT>(device->AttachedDevice)
                                      .load(std::memory_order_acquire)) {
        device = above;
    }
    return device;
}

std::u16string DeviceName(PDEVICE_OBJECT device) {
    DeviceShard& shard = ShardOf(device);
    std::lock_guard g(shard.mu);
    auto it = shard.device_names.find(device);
    return it == shard.device_names.end() ? std::u16string() : it->second;
}

PFILE_OBJECT CreateFileObject(PDEVICE_OBJECT device) {
    auto* f = static_cast<PFILE_OBJECT>(std::calloc(1, sizeof(FILE_OBJECT)));
    f->Type = IO_TYPE_FILE;
    f->Size = sizeof(FILE_OBJECT);
    f->DeviceObject = device;
    KeInitializeEvent(&f->Lock, SynchronizationEvent, FALSE);
    KeInitializeEvent(&f->Event, NotificationEvent, FALSE);
    return f;
}

void FreeFileObject(PFILE_OBJECT file) {
    std::free(file);
}

}  // namespace yox::kernel
