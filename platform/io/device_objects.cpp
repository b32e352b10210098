// Driver and device objects, device stacks and file objects.
#include <cstdlib>
#include <cstring>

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

}  // namespace

void BootIo() {
    ResetRegistry();
    RegisterRegistryHandles();
    RegisterObjectNameChecks();
    RegisterEndOfLifeCheck("device objects", [] {
        std::vector<std::string> left;
        IoState& io = Io();
        {
            std::lock_guard g(io.mu);
            for (PDEVICE_OBJECT d : io.devices) {
                auto name = io.device_names.find(d);
                left.push_back(ObjectName(d) +
                               (name != io.device_names.end() ? " " + Narrow(name->second) : ""));
            }
        }
        if (!left.empty()) {
            Fatal("device objects left at the end of the run", Joined(left), "end of life");
        }
    });
    RegisterEndOfLifeCheck("irps", [] {
        std::vector<std::string> left;
        IoState& io = Io();
        {
            std::lock_guard g(io.mu);
            for (const auto& [irp, info] : io.irps) {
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
    std::lock_guard g(io.mu);
    d->NextDevice = DriverObject->DeviceObject;
    DriverObject->DeviceObject = d;
    io.devices.insert(d);
    if (DeviceName != nullptr) {
        io.device_names[d] = ToU16(DeviceName);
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
        std::lock_guard g(io.mu);
        if (!io.devices.count(DeviceObject)) {
            Fatal("IoDeleteDevice of a device object that does not exist (deleted twice?)",
                  ObjectName(DeviceObject), CallerName(caller));
        }
        if (DeviceObject->AttachedDevice != nullptr) {
            Fatal("IoDeleteDevice while another device is attached to it", ObjectName(DeviceObject),
                  CallerName(caller));
        }
        for (auto& [irp, info] : io.irps) {
            const auto at = static_cast<size_t>(info.at_location);
            if (info.in_flight && at < info.sent_to.size() && info.sent_to[at] == DeviceObject) {
                Fatal("IoDeleteDevice with an IRP still in the device's driver",
                      ObjectName(DeviceObject) + ", IRP " + ObjectName(irp), CallerName(caller));
            }
        }
        PDEVICE_OBJECT* link = &DeviceObject->DriverObject->DeviceObject;
        while (*link != nullptr && *link != DeviceObject) {
            link = &(*link)->NextDevice;
        }
        if (*link == DeviceObject) {
            *link = DeviceObject->NextDevice;
        }
        io.devices.erase(DeviceObject);
        io.device_names.erase(DeviceObject);
        io.injected.erase(DeviceObject);
    }
    UnregisterDeviceName(DeviceObject);
    ForgetDeviceRegistryKeys(DeviceObject);
    // Kept, poisoned, until shutdown: a driver that touches a deleted device reads garbage.
    std::memset(DeviceObject, kDeletedPoison, DeviceObject->Size);
    std::lock_guard g(io.mu);
    io.deleted_devices.push_back(DeviceObject);
}

PDEVICE_OBJECT NTAPI IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice,
                                                 PDEVICE_OBJECT TargetDevice) {
    yox::kernel::SwitchPoint();
    IoState& io = Io();
    std::lock_guard g(io.mu);
    if (!io.devices.count(TargetDevice)) {
        return nullptr;
    }
    PDEVICE_OBJECT top = TargetDevice;
    while (top->AttachedDevice != nullptr) {
        top = top->AttachedDevice;
    }
    top->AttachedDevice = SourceDevice;
    SourceDevice->StackSize = static_cast<CCHAR>(top->StackSize + 1);
    SourceDevice->AlignmentRequirement = top->AlignmentRequirement;
    return top;
}

VOID NTAPI IoDetachDevice(PDEVICE_OBJECT TargetDevice) {
    yox::kernel::SwitchPoint();
    std::lock_guard g(Io().mu);
    TargetDevice->AttachedDevice = nullptr;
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
    std::lock_guard g(Io().mu);
    Io().drivers.insert(d);
    return d;
}

void DeleteDriverObject(PDRIVER_OBJECT driver) {
    {
        std::lock_guard g(Io().mu);
        if (driver->DeviceObject != nullptr) {
            Fatal("driver object deleted while it still has device objects", ObjectName(driver),
                  "world");
        }
        Io().drivers.erase(driver);
    }
    std::free(driver);
}

std::vector<PDEVICE_OBJECT> DeviceObjectsOf(PDRIVER_OBJECT driver) {
    std::lock_guard g(Io().mu);
    std::vector<PDEVICE_OBJECT> out;
    for (PDEVICE_OBJECT d = driver->DeviceObject; d != nullptr; d = d->NextDevice) {
        out.push_back(d);
    }
    return out;
}

PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT device) {
    std::lock_guard g(Io().mu);
    while (device->AttachedDevice != nullptr) {
        device = device->AttachedDevice;
    }
    return device;
}

std::u16string DeviceName(PDEVICE_OBJECT device) {
    std::lock_guard g(Io().mu);
    auto it = Io().device_names.find(device);
    return it == Io().device_names.end() ? std::u16string() : it->second;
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
