// The child device: its arrival and departure, the requests it still holds when it goes, and
// the Plug and Play IDs a USB hub would give it.
#include "busdrv/bus_driver.h"

// A wide string under construction in a fixed buffer.
typedef struct _ID_TEXT {
    WCHAR aChars[256];
    ULONG ulUsed;
} ID_TEXT, *PID_TEXT;

static VOID AppendText(PID_TEXT Text, const CHAR* Ascii) {
    while (*Ascii != '\0' && Text->ulUsed < RTL_NUMBER_OF(Text->aChars) - 2) {
        Text->aChars[Text->ulUsed++] = (WCHAR)*Ascii++;
    }
}

static VOID AppendHex(PID_TEXT Text, ULONG Value, ULONG Digits) {
    static const CHAR kDigits[] = "0123456789ABCDEF";
    while (Digits-- > 0 && Text->ulUsed < RTL_NUMBER_OF(Text->aChars) - 2) {
        Text->aChars[Text->ulUsed++] = (WCHAR)kDigits[(Value >> (4 * Digits)) & 0xF];
    }
}

// Ends one string of a multi-string list.
static VOID EndString(PID_TEXT Text) {
    Text->aChars[Text->ulUsed++] = L'\0';
}

static VOID AppendVidPid(PID_TEXT Text, const YOXBUS_PLUG* Plug) {
    AppendText(Text, "USB\\VID_");
    AppendHex(Text, Plug->VendorId, 4);
    AppendText(Text, "&PID_");
    AppendHex(Text, Plug->ProductId, 4);
}

// The compatible IDs a hub gives a device that names its class in the device descriptor: class,
// subclass and protocol, then class and subclass, then the class alone.
static VOID AppendClass(PID_TEXT Text, const YOXBUS_PLUG* Plug, ULONG Parts) {
    AppendText(Text, "USB\\Class_");
    AppendHex(Text, Plug->DeviceClass, 2);
    if (Parts > 1) {
        AppendText(Text, "&SubClass_");
        AppendHex(Text, Plug->DeviceSubClass, 2);
    }
    if (Parts > 2) {
        AppendText(Text, "&Prot_");
        AppendHex(Text, Plug->DeviceProtocol, 2);
    }
}

NTSTATUS ChildIds(PCHILD_EXTENSION Child, BUS_QUERY_ID_TYPE Type, PWCHAR* Ids) {
    ID_TEXT text;
    text.ulUsed = 0;
    const YOXBUS_PLUG* plug = &Child->Plug;
    switch (Type) {
        case BusQueryDeviceID:
            AppendVidPid(&text, plug);
            EndString(&text);
            break;
        case BusQueryInstanceID:
            AppendText(&text, plug->Serial[0] != '\0' ? plug->Serial : "1");
            EndString(&text);
            break;
        case BusQueryHardwareIDs:
            AppendVidPid(&text, plug);
            AppendText(&text, "&REV_");
            AppendHex(&text, plug->Release, 4);
            EndString(&text);
            AppendVidPid(&text, plug);
            EndString(&text);
            EndString(&text);
            break;
        case BusQueryCompatibleIDs:
            for (ULONG parts = 3; parts > 0; parts--) {
                AppendClass(&text, plug, parts);
                EndString(&text);
            }
            EndString(&text);
            break;
        default:
            return STATUS_NOT_SUPPORTED;
    }
    PWCHAR ids =
        (PWCHAR)ExAllocatePoolWithTag(PagedPool, text.ulUsed * sizeof(WCHAR), YOXBUS_POOL_TAG);
    if (ids == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyMemory(ids, text.aChars, text.ulUsed * sizeof(WCHAR));
    *Ids = ids;
    return STATUS_SUCCESS;
}

NTSTATUS PlugChild(PBUS_EXTENSION Bus, const YOXBUS_PLUG* Plug) {
    static LONG sChildNumber;
    KIRQL irql;
    KeAcquireSpinLock(&Bus->ChildLock, &irql);
    const BOOLEAN busy = Bus->ChildPdo != NULL;
    KeReleaseSpinLock(&Bus->ChildLock, irql);
    if (busy) {
        return STATUS_DEVICE_BUSY;  // one device at a time; the last one is not removed yet
    }

    // A PDO has a name; each arrival gets a new one, as the old one may still be going away.
    ID_TEXT name;
    name.ulUsed = 0;
    AppendText(&name, "\\Device\\YoxUsb");
    AppendHex(&name, (ULONG)InterlockedIncrement(&sChildNumber), 4);
    EndString(&name);
    UNICODE_STRING deviceName;
    RtlInitUnicodeString(&deviceName, name.aChars);

    PDEVICE_OBJECT pdo = NULL;
    const NTSTATUS status =
        IoCreateDevice(gBusDriverObject, sizeof(CHILD_EXTENSION), &deviceName, FILE_DEVICE_UNKNOWN,
                       FILE_DEVICE_SECURE_OPEN, FALSE, &pdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PCHILD_EXTENSION child = (PCHILD_EXTENSION)pdo->DeviceExtension;
    RtlZeroMemory(child, sizeof(*child));
    child->ulKind = BUS_KIND_CHILD;
    child->pBus = Bus;
    child->DeviceObject = pdo;
    child->Plug = *Plug;
    child->Plug.Serial[sizeof(child->Plug.Serial) - 1] = '\0';
    child->bPresent = TRUE;
    KeInitializeSpinLock(&child->Lock);
    InitializeListHead(&child->PendingList);
    pdo->Flags |= DO_POWER_PAGABLE;
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;

    KeAcquireSpinLock(&Bus->ChildLock, &irql);
    Bus->ChildPdo = pdo;
    KeReleaseSpinLock(&Bus->ChildLock, irql);
    DbgPrint("yoxbus: child plugged, USB\\VID_%04X&PID_%04X\n", (unsigned)Plug->VendorId,
             (unsigned)Plug->ProductId);
    ReportChildrenChanged(Bus);
    return STATUS_SUCCESS;
}

VOID UnplugChild(PBUS_EXTENSION Bus) {
    KIRQL irql;
    KeAcquireSpinLock(&Bus->ChildLock, &irql);
    PDEVICE_OBJECT pdo = Bus->ChildPdo;
    PCHILD_EXTENSION child = pdo != NULL ? (PCHILD_EXTENSION)pdo->DeviceExtension : NULL;
    const BOOLEAN wasPresent = child != NULL && child->bPresent;
    if (child != NULL) {
        child->bPresent = FALSE;
    }
    KeReleaseSpinLock(&Bus->ChildLock, irql);
    if (!wasPresent) {
        return;
    }
    EndChildRequests(child, 0xFF, USBD_STATUS_DEVICE_GONE);
    DbgPrint("yoxbus: child unplugged\n");
    ReportChildrenChanged(Bus);
}

VOID EndChildRequests(PCHILD_EXTENSION Child, UCHAR Endpoint, USBD_STATUS Usbd) {
    LIST_ENTRY ended;
    InitializeListHead(&ended);
    KIRQL irql;
    KeAcquireSpinLock(&Child->Lock, &irql);
    PLIST_ENTRY entry = Child->PendingList.Flink;
    while (entry != &Child->PendingList) {
        PBUS_REQUEST request = CONTAINING_RECORD(entry, BUS_REQUEST, Link);
        entry = entry->Flink;
        if (Endpoint != 0xFF && request->ucEndpoint != Endpoint) {
            continue;
        }
        // A request whose cancel routine already runs stays for it to find.
        if (IoSetCancelRoutine(request->Irp, NULL) == NULL) {
            continue;
        }
        RemoveEntryList(&request->Link);
        InsertTailList(&ended, &request->Link);
    }
    KeReleaseSpinLock(&Child->Lock, irql);

    while (!IsListEmpty(&ended)) {
        PBUS_REQUEST request = CONTAINING_RECORD(RemoveHeadList(&ended), BUS_REQUEST, Link);
        YOXBUS_MESSAGE cancel = {};
        cancel.Kind = YOXBUS_MSG_CANCEL;
        cancel.Id = request->ulId;
        SendToHost(Child->pBus, &cancel, NULL, 0);
        PIRP irp = request->Irp;
        request->Urb->UrbHeader.Status = Usbd;
        irp->IoStatus.Status = StatusForUsbd(Usbd);
        irp->IoStatus.Information = 0;
        ExFreePool(request);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
}
