// The I/O manager as the world sees it: driver objects, device stacks, requests built the way
// the I/O manager builds them for applications, and fault injection on IoCallDriver.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel.h"

namespace yox::kernel {

// A driver object whose every major function fails with STATUS_INVALID_DEVICE_REQUEST until
// the driver's entry fills them in. Deleted by DeleteDriverObject once its devices are gone.
PDRIVER_OBJECT CreateDriverObject(std::u16string_view name);
void DeleteDriverObject(PDRIVER_OBJECT driver);
std::vector<PDEVICE_OBJECT> DeviceObjectsOf(PDRIVER_OBJECT driver);
PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT device);
std::u16string DeviceName(PDEVICE_OBJECT device);

// A request for the top of device's stack, built as the I/O manager builds one for an
// application: buffered or direct I/O by the device's flags and the control code's method, the
// file object in the first stack location. At completion the status and information reach *iosb,
// buffered output is copied to the caller's buffer, event is signalled and the IRP is freed.
struct IoRequest {
    UCHAR major = IRP_MJ_CREATE;
    UCHAR minor = 0;
    PFILE_OBJECT file = nullptr;
    ULONG code = 0;  // device control
    const void* in = nullptr;
    ULONG in_length = 0;
    void* out = nullptr;  // read buffer, device-control output
    ULONG out_length = 0;
};
PIRP BuildRequest(PDEVICE_OBJECT device, const IoRequest& request, PKEVENT event,
                  PIO_STATUS_BLOCK iosb);
// Cancels a request the caller built if it is still outstanding; false when it already ended.
bool CancelRequest(PIRP irp);

PFILE_OBJECT CreateFileObject(PDEVICE_OBJECT device);
void FreeFileObject(PFILE_OBJECT file);

// The next `count` IoCallDriver calls aimed at target end at once with status, without
// reaching its driver (a lower driver answering with a chosen status). With `only`, just the
// requests it takes count (the filter runs under the I/O manager's lock and must not call the
// kernel), so a request of another thread to the same target goes through untouched.
void InjectCallDriverStatus(PDEVICE_OBJECT target, NTSTATUS status, int count = 1,
                            const std::function<bool(PIRP)>& only = {});
// A filter for InjectCallDriverStatus: USB requests carrying a URB of this function.
std::function<bool(PIRP)> UrbFunctionIs(USHORT function);

size_t OutstandingIrps();

}  // namespace yox::kernel
