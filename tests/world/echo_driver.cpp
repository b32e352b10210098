#include "echo_driver.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace yox::test {
namespace {

std::mutex log_mu;
std::vector<std::string> log_lines;

void Note(std::string what) {
    std::lock_guard g(log_mu);
    log_lines.push_back(std::move(what));
}

const char* PnpName(UCHAR minor) {
    switch (minor) {
        case IRP_MN_START_DEVICE:
            return "start";
        case IRP_MN_QUERY_REMOVE_DEVICE:
            return "query-remove";
        case IRP_MN_REMOVE_DEVICE:
            return "remove";
        case IRP_MN_CANCEL_REMOVE_DEVICE:
            return "cancel-remove";
        case IRP_MN_STOP_DEVICE:
            return "stop";
        case IRP_MN_QUERY_STOP_DEVICE:
            return "query-stop";
        case IRP_MN_CANCEL_STOP_DEVICE:
            return "cancel-stop";
        case IRP_MN_QUERY_CAPABILITIES:
            return "query-capabilities";
        case IRP_MN_QUERY_PNP_DEVICE_STATE:
            return "query-pnp-state";
        case IRP_MN_SURPRISE_REMOVAL:
            return "surprise-removal";
        default:
            return "pnp-other";
    }
}

struct Port {
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT lower;
    KSPIN_LOCK lock;
    LIST_ENTRY reads;  // pending, linked through Tail.Overlay.ListEntry
    UCHAR data[4096];
    ULONG length;
    LONG open_count;
    BOOLEAN gone;
    BOOLEAN linked;
    WCHAR link_text[64];
    UNICODE_STRING link;
};

Port* PortOf(PDEVICE_OBJECT d) {
    return static_cast<Port*>(d->DeviceExtension);
}

PLIST_ENTRY EntryOf(PIRP irp) {
    return &irp->Tail.Overlay.ListEntry;
}

PIRP IrpOf(PLIST_ENTRY e) {
    return reinterpret_cast<PIRP>(reinterpret_cast<char*>(e) -
                                  offsetof(IRP, Tail.Overlay.ListEntry));
}

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

VOID NTAPI CancelRead(PDEVICE_OBJECT device, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Port* port = PortOf(device);
    KIRQL old;
    KeAcquireSpinLock(&port->lock, &old);
    RemoveEntryList(EntryOf(irp));  // self-linked when a completer took it first
    KeReleaseSpinLock(&port->lock, old);
    Complete(irp, STATUS_CANCELLED);
}

// Takes the first pending read the cancel has not claimed, under the port's lock.
PIRP TakeRead(Port* port, PFILE_OBJECT only_file = nullptr) {
    for (PLIST_ENTRY e = port->reads.Flink; e != &port->reads; e = e->Flink) {
        PIRP irp = IrpOf(e);
        if (only_file != nullptr && IoGetCurrentIrpStackLocation(irp)->FileObject != only_file) {
            continue;
        }
        RemoveEntryList(e);
        InitializeListHead(e);
        if (IoSetCancelRoutine(irp, nullptr) != nullptr) {
            return irp;
        }
        // The cancel routine owns it and finds it already unlinked.
        return TakeRead(port, only_file);
    }
    return nullptr;
}

ULONG CopyOut(Port* port, PIRP irp) {
    const ULONG want = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
    const ULONG n = std::min(want, port->length);
    std::memcpy(irp->AssociatedIrp.SystemBuffer, port->data, n);
    std::memmove(port->data, port->data + n, port->length - n);
    port->length -= n;
    return n;
}

// Ends every pending read (of one file, or all) with status.
void FailReads(Port* port, NTSTATUS status, PFILE_OBJECT only_file = nullptr) {
    for (;;) {
        KIRQL old;
        KeAcquireSpinLock(&port->lock, &old);
        PIRP irp = TakeRead(port, only_file);
        KeReleaseSpinLock(&port->lock, old);
        if (irp == nullptr) {
            return;
        }
        Complete(irp, status);
    }
}

NTSTATUS Read(Port* port, PIRP irp) {
    Note("read");
    if (port->gone) {
        return Complete(irp, STATUS_DELETE_PENDING);
    }
    KIRQL old;
    KeAcquireSpinLock(&port->lock, &old);
    const ULONG want = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
    if (port->length != 0 || want == 0) {
        const ULONG n = CopyOut(port, irp);
        KeReleaseSpinLock(&port->lock, old);
        return Complete(irp, STATUS_SUCCESS, n);
    }
    IoMarkIrpPending(irp);
    InsertTailList(&port->reads, EntryOf(irp));
    IoSetCancelRoutine(irp, CancelRead);
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        RemoveEntryList(EntryOf(irp));
        KeReleaseSpinLock(&port->lock, old);
        Complete(irp, STATUS_CANCELLED);
        return STATUS_PENDING;
    }
    KeReleaseSpinLock(&port->lock, old);
    return STATUS_PENDING;
}

NTSTATUS Write(Port* port, PIRP irp) {
    Note("write");
    if (port->gone) {
        return Complete(irp, STATUS_DELETE_PENDING);
    }
    const ULONG n = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
    KIRQL old;
    KeAcquireSpinLock(&port->lock, &old);
    if (port->length + n > sizeof port->data) {
        KeReleaseSpinLock(&port->lock, old);
        return Complete(irp, STATUS_BUFFER_OVERFLOW);
    }
    std::memcpy(port->data + port->length, irp->AssociatedIrp.SystemBuffer, n);
    port->length += n;
    PIRP done[8];
    ULONG done_length[8];
    int count = 0;
    while (port->length != 0 && count < 8) {
        PIRP read = TakeRead(port);
        if (read == nullptr) {
            break;
        }
        done_length[count] = CopyOut(port, read);
        done[count++] = read;
    }
    KeReleaseSpinLock(&port->lock, old);
    for (int i = 0; i < count; ++i) {
        Complete(done[i], STATUS_SUCCESS, done_length[i]);
    }
    return Complete(irp, STATUS_SUCCESS, n);
}

NTSTATUS Ioctl(PIRP irp) {
    Note("ioctl");
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    if (s->Parameters.DeviceIoControl.IoControlCode != kIoctlReverse) {
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    const ULONG in = s->Parameters.DeviceIoControl.InputBufferLength;
    if (s->Parameters.DeviceIoControl.OutputBufferLength < in) {
        return Complete(irp, STATUS_BUFFER_TOO_SMALL);
    }
    auto* b = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    std::reverse(b, b + in);
    return Complete(irp, STATUS_SUCCESS, in);
}

NTSTATUS NTAPI Signal(PDEVICE_OBJECT, PIRP, PVOID event) {
    KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ForwardAndWait(Port* port, PIRP irp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, Signal, &done, TRUE, TRUE, TRUE);
    IoCallDriver(port->lower, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

NTSTATUS PassDown(Port* port, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(port->lower, irp);
}

void Unlink(Port* port) {
    if (port->linked) {
        IoDeleteSymbolicLink(&port->link);
        port->linked = FALSE;
    }
}

NTSTATUS Pnp(Port* port, PIRP irp) {
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    Note(PnpName(s->MinorFunction));
    switch (s->MinorFunction) {
        case IRP_MN_START_DEVICE: {
            NTSTATUS status = ForwardAndWait(port, irp);
            if (NT_SUCCESS(status)) {
                status = Echo::start_status;
            }
            return Complete(irp, status);
        }
        case IRP_MN_QUERY_STOP_DEVICE:
            if (Echo::refuse_query_stop) {
                return Complete(irp, STATUS_UNSUCCESSFUL);
            }
            irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(port, irp);
        case IRP_MN_QUERY_REMOVE_DEVICE:
            if (InterlockedCompareExchange(&port->open_count, 0, 0) != 0) {
                return Complete(irp, STATUS_UNSUCCESSFUL);
            }
            irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(port, irp);
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
            irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(port, irp);
        case IRP_MN_SURPRISE_REMOVAL:
            port->gone = TRUE;
            Unlink(port);
            FailReads(port, STATUS_DELETE_PENDING);
            irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(port, irp);
        case IRP_MN_REMOVE_DEVICE: {
            port->gone = TRUE;
            Unlink(port);
            FailReads(port, STATUS_DELETE_PENDING);
            irp->IoStatus.Status = STATUS_SUCCESS;
            PDEVICE_OBJECT lower = port->lower;
            const NTSTATUS status = PassDown(port, irp);
            if (Echo::remove_fault != Echo::RemoveFault::kStayAttached) {
                IoDetachDevice(lower);
            }
            if (Echo::remove_fault == Echo::RemoveFault::kNone) {
                IoDeleteDevice(port->self);
            }
            return status;
        }
        case IRP_MN_QUERY_CAPABILITIES: {
            const NTSTATUS status = ForwardAndWait(port, irp);
            if (NT_SUCCESS(status)) {
                s->Parameters.DeviceCapabilities.Capabilities->SurpriseRemovalOK = 1;
            }
            return Complete(irp, status);
        }
        default:
            return PassDown(port, irp);
    }
}

NTSTATUS Power(Port* port, PIRP irp) {
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    Note(s->MinorFunction == IRP_MN_SET_POWER     ? "power set"
         : s->MinorFunction == IRP_MN_QUERY_POWER ? "power query"
                                                  : "power other");
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(port->lower, irp);
}

NTSTATUS NTAPI Dispatch(PDEVICE_OBJECT device, PIRP irp) {
    Port* port = PortOf(device);
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    switch (s->MajorFunction) {
        case IRP_MJ_CREATE:
            Note("create");
            if (port->gone) {
                return Complete(irp, STATUS_DELETE_PENDING, Echo::create_information);
            }
            InterlockedIncrement(&port->open_count);
            return Complete(irp, STATUS_SUCCESS, Echo::create_information);
        case IRP_MJ_CLEANUP:
            Note("cleanup");
            FailReads(port, STATUS_CANCELLED, s->FileObject);
            return Complete(irp, STATUS_SUCCESS);
        case IRP_MJ_CLOSE:
            Note("close");
            InterlockedDecrement(&port->open_count);
            return Complete(irp, STATUS_SUCCESS);
        case IRP_MJ_READ:
            return Read(port, irp);
        case IRP_MJ_WRITE:
            return Write(port, irp);
        case IRP_MJ_DEVICE_CONTROL:
            return Ioctl(irp);
        case IRP_MJ_PNP:
            return Pnp(port, irp);
        case IRP_MJ_POWER:
            return Power(port, irp);
        default:
            return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

UNICODE_STRING Counted(PWSTR text, size_t length) {
    UNICODE_STRING u;
    u.Buffer = text;
    u.Length = static_cast<USHORT>(length * sizeof(WCHAR));
    u.MaximumLength = u.Length;
    return u;
}

LONG device_number = 0;

// Reads a value of the device's key (PLUGPLAY_REGKEY_DEVICE or _DRIVER) into out.
NTSTATUS QueryDeviceValue(PDEVICE_OBJECT pdo, ULONG which, const char16_t* name, UCHAR* out,
                          ULONG capacity, ULONG* length) {
    HANDLE key = nullptr;
    NTSTATUS status = IoOpenDeviceRegistryKey(pdo, which, KEY_READ, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::u16string text(name);
    UNICODE_STRING uname = Counted(reinterpret_cast<PWSTR>(text.data()), text.size());
    UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 128];
    ULONG got = 0;
    status = ZwQueryValueKey(key, &uname, KeyValuePartialInformation, buffer, sizeof buffer, &got);
    ZwClose(key);
    if (NT_SUCCESS(status)) {
        auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
        *length = std::min(info->DataLength, capacity);
        std::memcpy(out, info->Data, *length);
    }
    return status;
}

NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    Note("add");
    // The link is \??\ and the port name of the device key, as a serial port's would be.
    WCHAR port_name[32] = {};
    ULONG length = 0;
    NTSTATUS status =
        QueryDeviceValue(pdo, PLUGPLAY_REGKEY_DEVICE, u"PortName",
                         reinterpret_cast<UCHAR*>(port_name), sizeof port_name - 2, &length);
    if (!NT_SUCCESS(status)) {
        return STATUS_UNSUCCESSFUL;
    }
    ULONG config = 0;
    if (NT_SUCCESS(QueryDeviceValue(pdo, PLUGPLAY_REGKEY_DRIVER, u"YoxDriverConfig",
                                    reinterpret_cast<UCHAR*>(&config), sizeof config, &length))) {
        Echo::config_seen = config;
    }
    std::u16string name =
        u"\\Device\\Echo" +
        std::u16string(1, static_cast<char16_t>(u'0' + InterlockedIncrement(&device_number)));
    UNICODE_STRING uname = Counted(reinterpret_cast<PWSTR>(name.data()), name.size());
    PDEVICE_OBJECT fdo = nullptr;
    status = IoCreateDevice(driver, sizeof(Port), &uname, FILE_DEVICE_SERIAL_PORT, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Port* port = PortOf(fdo);
    std::memset(port, 0, sizeof *port);
    port->self = fdo;
    KeInitializeSpinLock(&port->lock);
    InitializeListHead(&port->reads);
    const std::u16string link =
        u"\\??\\" + std::u16string(reinterpret_cast<const char16_t*>(port_name));
    std::memcpy(port->link_text, link.data(), link.size() * sizeof(WCHAR));
    port->link = Counted(port->link_text, link.size());
    status = IoCreateSymbolicLink(&port->link, &uname);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(fdo);
        return status;
    }
    port->linked = TRUE;
    port->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    fdo->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

VOID NTAPI Unload(PDRIVER_OBJECT) {
    Note("unload");
}

}  // namespace

std::vector<std::string> Echo::Log() {
    std::lock_guard g(log_mu);
    return log_lines;
}

void Echo::ClearLog() {
    std::lock_guard g(log_mu);
    log_lines.clear();
}

NTSTATUS NTAPI Echo::DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
    Note("entry");
    registry_path.assign(reinterpret_cast<const char16_t*>(path->Buffer), path->Length / 2);
    for (auto& f : driver->MajorFunction) {
        f = Dispatch;
    }
    driver->DriverExtension->AddDevice = AddDevice;
    driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}

}  // namespace yox::test
