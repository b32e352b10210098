// What the bus answers for its children: the PnP and power requests every bus of the world
// answers for a PDO (start, stops and removals, capabilities of a USB function), and the
// identifiers and text a USB hub gives from the device's descriptors. The PDO itself is deleted
// when the PnP manager says so (UsbBus::DeletePdo).
#include <cstdio>
#include <string>

#include "sim/usb/bus_state.hpp"

namespace yox::usb::detail {
namespace {

// "UsbB": the bus's pool tag for the answers the PnP manager frees.
constexpr ULONG kAnswerTag = 0x42627355;

struct Identity {
    uint16_t vendor = 0;
    uint16_t product = 0;
    uint16_t revision = 0;
    uint8_t cls = 0;
    uint8_t subclass = 0;
    uint8_t protocol = 0;
};

// From the device descriptor; a device of class 0 takes its class from its first interface.
Identity IdentityOf(devices::UsbDevice& model) {
    Identity id;
    const std::span<const uint8_t> d = model.DeviceDescriptor();
    if (d.size() < sizeof(USB_DEVICE_DESCRIPTOR)) {
        return id;
    }
    id.vendor = static_cast<uint16_t>(d[8] | d[9] << 8);
    id.product = static_cast<uint16_t>(d[10] | d[11] << 8);
    id.revision = static_cast<uint16_t>(d[12] | d[13] << 8);
    id.cls = d[4];
    id.subclass = d[5];
    id.protocol = d[6];
    if (id.cls != 0) {
        return id;
    }
    const std::span<const uint8_t> c = model.ConfigurationDescriptor(0);
    for (size_t at = 0; at + 2 <= c.size() && c[at] >= 2 && at + c[at] <= c.size(); at += c[at]) {
        if (c[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE &&
            c[at] >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            id.cls = c[at + 5];
            id.subclass = c[at + 6];
            id.protocol = c[at + 7];
            break;
        }
    }
    return id;
}

std::string Format(const char* format, auto... args) {
    char text[128];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

// Strings ended by a NUL each; a list (REG_MULTI_SZ) ends with one more.
PWSTR PoolText(const std::vector<std::string>& strings, bool list) {
    std::u16string text;
    for (const std::string& s : strings) {
        text.append(s.begin(), s.end());
        text.push_back(u'\0');
    }
    if (list) {
        text.push_back(u'\0');
    }
    const size_t bytes = text.size() * sizeof(WCHAR);
    auto* out = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes, kAnswerTag));
    if (out != nullptr) {
        RtlCopyMemory(out, text.data(), bytes);
    }
    return out;
}

NTSTATUS QueryId(const Identity& id, uint32_t port, BUS_QUERY_ID_TYPE type, ULONG_PTR* answer) {
    const std::string device = Format("USB\\VID_%04X&PID_%04X", id.vendor, id.product);
    const std::string cls = Format("USB\\Class_%02X", id.cls);
    const std::string sub = cls + Format("&SubClass_%02X", id.subclass);
    PWSTR text = nullptr;
    switch (type) {
        case BusQueryDeviceID:
            text = PoolText({device}, false);
            break;
        case BusQueryHardwareIDs:
            text = PoolText({device + Format("&REV_%04X", id.revision), device}, true);
            break;
        case BusQueryCompatibleIDs:
            text = PoolText({sub + Format("&Prot_%02X", id.protocol), sub, cls}, true);
            break;
        case BusQueryInstanceID:
            text = PoolText({Format("%u", port)}, false);
            break;
        default:
            return STATUS_NOT_SUPPORTED;
    }
    if (text == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *answer = reinterpret_cast<ULONG_PTR>(text);
    return STATUS_SUCCESS;
}

NTSTATUS QueryText(uint32_t port, DEVICE_TEXT_TYPE type, ULONG_PTR* answer) {
    PWSTR text = nullptr;
    switch (type) {
        case DeviceTextDescription:
            text = PoolText({"USB Device"}, false);
            break;
        case DeviceTextLocationInformation:
            text = PoolText({Format("Port_#%04u.Hub_#0001", port)}, false);
            break;
        default:
            return STATUS_NOT_SUPPORTED;
    }
    if (text == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *answer = reinterpret_cast<ULONG_PTR>(text);
    return STATUS_SUCCESS;
}

// URBs are refused from a remove until the next start; those still held end as an abort ends
// them (cancelled, with the bytes moved so far), as a hub ends them, and the remove waits for
// their completions.
void EndHeldUrbs(BusDevice& device) {
    {
        DeviceLock lock(device);
        device.removed = true;
        for (auto& [irp, held] : device.held) {
            held->cancel_requested = true;
        }
    }
    WakeHostController(device);
    for (;;) {
        {
            DeviceLock lock(device);
            if (device.outstanding == 0) {
                return;
            }
            ++device.idle_waiters;
        }
        KeWaitForSingleObject(&device.idle, Executive, KernelMode, FALSE, nullptr);
        DeviceLock lock(device);
        --device.idle_waiters;
    }
}

}  // namespace

NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT pdo, PIRP irp) {
    BusDevice& device = DeviceOf(pdo);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE: {
            DeviceLock lock(device);
            device.removed = false;
            break;
        }
        case IRP_MN_REMOVE_DEVICE:
            EndHeldUrbs(device);
            break;
        case IRP_MN_QUERY_ID: {
            Identity id;
            {
                DeviceLock lock(device);
                id = IdentityOf(*device.model);
            }
            irp->IoStatus.Status = QueryId(id, device.port, stack->Parameters.QueryId.IdType,
                                           &irp->IoStatus.Information);
            const NTSTATUS status = irp->IoStatus.Status;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return status;
        }
        case IRP_MN_QUERY_DEVICE_TEXT: {
            irp->IoStatus.Status =
                QueryText(device.port, stack->Parameters.QueryDeviceText.DeviceTextType,
                          &irp->IoStatus.Information);
            const NTSTATUS status = irp->IoStatus.Status;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return status;
        }
        default:
            break;
    }
    return sim::AnswerPdoPnp(pdo, irp, device.answers);
}

NTSTATUS NTAPI DispatchPower(PDEVICE_OBJECT pdo, PIRP irp) {
    return sim::AnswerPdoPower(pdo, irp);
}

NTSTATUS NTAPI DispatchSystemControl(PDEVICE_OBJECT pdo, PIRP irp) {
    (void)pdo;
    const NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

}  // namespace yox::usb::detail
