// An application's handle on a device, opened by name as the I/O manager opens one: a file
// object, IRP_MJ_CREATE to the top of the device's stack, and at the last close of its handles
// IRP_MJ_CLEANUP then IRP_MJ_CLOSE. Requests are synchronous or overlapped; every wait goes
// through the kernel. Call from a simulated thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "platform/kernel.h"
#include "sim/app/io_result.hpp"
#include "sim/app/open_files.hpp"
#include "sim/app/request.hpp"

namespace yox::sim {

struct OpenResult;

class File {
  public:
    // "\\.\COM5", "COM5" and "\??\COM5" name the link \??\COM5; "\Device\X" names a device.
    static OpenResult Open(std::u16string_view name);

    File() = default;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    ~File();  // closes the handle

    bool IsOpen() const { return open_ != nullptr; }
    // Another handle on the same file object: cleanup waits for the last one.
    File Duplicate() const;
    PFILE_OBJECT FileObject() const;
    PDEVICE_OBJECT Device() const;

    IoResult Read(std::span<uint8_t> buffer);
    IoResult Write(std::span<const uint8_t> data);
    IoResult DeviceControl(ULONG code, std::span<const uint8_t> in = {},
                           std::span<uint8_t> out = {});

    // Overlapped: the request's own buffer holds what a read returns (Request::Output).
    std::shared_ptr<Request> StartRead(ULONG length);
    // Overlapped into the caller's buffer, which must outlive the request.
    std::shared_ptr<Request> StartRead(std::span<uint8_t> buffer);
    std::shared_ptr<Request> StartWrite(std::span<const uint8_t> data);
    std::shared_ptr<Request> StartDeviceControl(ULONG code, std::span<const uint8_t> in = {},
                                                ULONG out_length = 0);
    std::shared_ptr<Request> StartDeviceControl(ULONG code, std::span<const uint8_t> in,
                                                std::span<uint8_t> out);

    // Cancels every request of this file object still outstanding; does not wait.
    void CancelIo();
    void Close();

  private:
    explicit File(std::shared_ptr<OpenFile> open) : open_(std::move(open)) {}
    std::shared_ptr<Request> Start(kernel::IoRequest r);

    std::shared_ptr<OpenFile> open_;
};

struct OpenResult {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    File file;                  // open only when status is a success
    ULONG_PTR information = 0;  // the create's, as its driver completed it (FILE_OPENED, ...)
};

}  // namespace yox::sim
