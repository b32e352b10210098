// The remove-lock reference an open handle holds from its create until its close. It is tagged
// with the handle's file object, which the close carries too (the create request itself is gone
// by then); the port device object stands in when a request has no file object.
#pragma once

#include "core/port_extension.h"

FORCEINLINE PVOID OpenReferenceTag(PPORT_EXTENSION Port, PIRP Irp) {
    PFILE_OBJECT FileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    return FileObject != NULL ? (PVOID)FileObject : (PVOID)Port->PortDeviceObject;
}

// A create the port accepted marks its file object, so that its close is known for one: a close
// for a file object whose create was refused (Windows sends none, other kernels do) must not
// close the port that another handle holds, nor give back a reference never taken.
FORCEINLINE VOID MarkOpenedFile(PPORT_EXTENSION Port, PIRP Irp) {
    PFILE_OBJECT FileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    if (FileObject != NULL) {
        FileObject->FsContext2 = Port;
    }
}

// TRUE unless the request's file object is one whose create the port refused. A request
// without a file object was opened through the port device itself and is taken as opened.
FORCEINLINE BOOLEAN FileWasOpened(PPORT_EXTENSION Port, PIRP Irp) {
    PFILE_OBJECT FileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    return (BOOLEAN)(FileObject == NULL || FileObject->FsContext2 == Port);
}
