// Changes of the port's state word. usDeviceFlags is written from several threads; changing it
// under IoctlLock keeps each read-modify-write whole. Never called with another spin lock held.
#pragma once

#include "core/port_extension.h"
#include "core/shared_field.h"

FORCEINLINE VOID ChangeDeviceFlags(PPORT_EXTENSION Port, USHORT Set, USHORT Clear) {
    KIRQL OldIrql = KfAcquireSpinLock(&Port->IoctlLock);
    WriteSharedUshort(&Port->usDeviceFlags,
                      (USHORT)((ReadSharedUshort(&Port->usDeviceFlags) & ~Clear) | Set));
    KfReleaseSpinLock(&Port->IoctlLock, OldIrql);
}
