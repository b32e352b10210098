// UpdateModemStatus and ReannounceModemStatus. The whole read-modify-write of usModemStatus and
// ucModemStatusReg happens under WaitLock, together with the test of the pending wait, so two
// callers on different threads (interrupt thread, read path at DISPATCH_LEVEL, dispatch thread)
// never lose each other's change and an event is never consumed without being reported.
#include "serial/modem_status.h"

#include "core/device_flags.h"
#include "core/shared_field.h"

namespace {

KIRQL AcquireWaitLock(PPORT_EXTENSION Port) {
    KIRQL Irql = KeGetCurrentIrql();
    if (Irql >= DISPATCH_LEVEL) {
        KeAcquireSpinLockAtDpcLevel(&Port->WaitLock);
        return Irql;
    }
    return KfAcquireSpinLock(&Port->WaitLock);
}

VOID ReleaseWaitLock(PPORT_EXTENSION Port, KIRQL OldIrql) {
    if (OldIrql >= DISPATCH_LEVEL) {
        KeReleaseSpinLockFromDpcLevel(&Port->WaitLock);
    } else {
        KfReleaseSpinLock(&Port->WaitLock, OldIrql);
    }
}

UCHAR RegisterImage(USHORT Now, USHORT Changed) {
    UCHAR Reg = 0;
    if (Changed & SERIAL_EV_CTS)
        Reg |= SERIAL_MSR_DCTS;
    if (Changed & SERIAL_EV_DSR)
        Reg |= SERIAL_MSR_DDSR;
    if (Changed & SERIAL_EV_RING)
        Reg |= SERIAL_MSR_TERI;
    if (Changed & SERIAL_EV_RLSD)
        Reg |= SERIAL_MSR_DDCD;
    if (Now & SERIAL_EV_CTS)
        Reg |= SERIAL_MSR_CTS;
    if (Now & SERIAL_EV_DSR)
        Reg |= SERIAL_MSR_DSR;
    if (Now & SERIAL_EV_RING)
        Reg |= SERIAL_MSR_RI;
    if (Now & SERIAL_EV_RLSD)
        Reg |= SERIAL_MSR_DCD;
    return Reg;
}

// WaitLock held.
VOID UpdateLocked(PPORT_EXTENSION Port, USHORT Bits, USHORT Mask, BOOLEAN NoNotify) {
    BOOLEAN Force = (Mask == 0);
    USHORT Old = Port->usModemStatus;
    USHORT New = (USHORT)((Old & ~Mask) | (Bits & Mask));
    // CTS is never reported by the device; it follows DSR.
    if (New & SERIAL_EV_DSR) {
        New |= SERIAL_EV_CTS;
    } else {
        New &= (USHORT)~SERIAL_EV_CTS;
    }
    USHORT Changed = (USHORT)((Old ^ New) & MODEM_STATUS_LINES);
    if (Changed != 0) {
        Port->ucModemStatusReg = RegisterImage(New, Changed);
    }
    USHORT Events = (USHORT)(Changed | (New & MODEM_STATUS_HISTORY));
    Port->usModemStatus = New;
    if (NoNotify) {
        return;
    }
    BOOLEAN Trigger = Force || (ReadSharedUlong(&Port->ulWaitMask) & Events) != 0;
    PIRP Irp = Port->pWaitOnMaskIrp;
    if (Irp == NULL || !Trigger) {
        return;
    }
    if (IoSetCancelRoutine(Irp, NULL) == NULL) {
        // The cancel routine owns it and finishes it. Nothing is reported, so the history
        // stays for the next wait.
        return;
    }
    // The history is consumed by the wait that reports it; the line states stay.
    Port->usModemStatus &= MODEM_STATUS_LINES;
    Port->pWaitOnMaskIrp = NULL;
    *(PULONG)Irp->AssociatedIrp.SystemBuffer = ReadSharedUlong(&Port->ulWaitMask) & Events;
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = sizeof(ULONG);
    InsertTailList(&Port->WaitCompletionList, &Irp->Tail.Overlay.ListEntry);
    KeSetEvent(&Port->WaitCompletionEvent, IO_NO_INCREMENT, FALSE);
}

}  // namespace

VOID UpdateModemStatus(PPORT_EXTENSION Port, USHORT Bits, USHORT Mask, BOOLEAN NoNotify) {
    KIRQL OldIrql = AcquireWaitLock(Port);
    UpdateLocked(Port, Bits, Mask, NoNotify);
    ReleaseWaitLock(Port, OldIrql);
}

VOID ReannounceModemStatus(PPORT_EXTENSION Port, BOOLEAN NoNotify) {
    if (Port->ucModemType != MODEMTYPE_CDC && Port->ucModemType != MODEMTYPE_SERIAL) {
        return;
    }
    ChangeDeviceFlags(Port, 0, DEVFLAG_STATUS_RESET);
    KIRQL OldIrql = AcquireWaitLock(Port);
    USHORT Old = Port->usModemStatus;
    Port->usModemStatus = 0;
    // Every line that is on counts as changed (CTS recomputed, SERIAL_EV_ERR dropped); the
    // history is carried over.
    UpdateLocked(Port, (USHORT)(Old & 0xFF77), 0xFFFF, NoNotify);
    ReleaseWaitLock(Port, OldIrql);
}

VOID ForgetLinesSinceOpen(PPORT_EXTENSION Port, USHORT Lines) {
    if ((ReadSharedUshort(&Port->usDeviceFlags) & DEVFLAG_STATUS_RESET) == 0) {
        return;
    }
    KIRQL OldIrql = AcquireWaitLock(Port);
    Port->usModemStatus &= (USHORT)~Lines;
    ReleaseWaitLock(Port, OldIrql);
    ChangeDeviceFlags(Port, 0, DEVFLAG_STATUS_RESET);
}

VOID ReportDsrDrop(PPORT_EXTENSION Port) {
    KIRQL OldIrql = AcquireWaitLock(Port);
    if (Port->pWaitOnMaskIrp != NULL) {
        if (!((Port->usModemStatus & SERIAL_EV_DSR) &&
              (ReadSharedUlong(&Port->ulWaitMask) & SERIAL_EV_DSR))) {
            Port->usModemStatus |= SERIAL_EV_DSR;
            WriteSharedUlong(&Port->ulWaitMask, ReadSharedUlong(&Port->ulWaitMask) | SERIAL_EV_DSR);
        }
        UpdateLocked(Port, 0, SERIAL_EV_DSR, FALSE);
    }
    ReleaseWaitLock(Port, OldIrql);
}
