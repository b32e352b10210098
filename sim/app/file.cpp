#include "sim/app/file.hpp"

#include <cstdio>

#include "sim/app/device_path.hpp"
#include "yox/kernel/io.hpp"
#include "yox/kernel/objects.hpp"

namespace yox::sim {
namespace {

// CreateFile(GENERIC_READ | GENERIC_WRITE, no sharing, OPEN_EXISTING) as the I/O manager
// hands it to the driver.
constexpr ULONG kFileOpen = 0x00000001;
constexpr ULONG kFileNonDirectoryFile = 0x00000040;

bool HasOpenFileOn(PDEVICE_OBJECT device) {
    const PDEVICE_OBJECT devices[] = {device};
    return OpenFilesOn(devices) != 0;
}

}  // namespace

OpenResult File::Open(std::u16string_view name) {
    PDEVICE_OBJECT device = kernel::FindDevice(KernelNameOf(name));
    if (device == nullptr) {
        return {STATUS_OBJECT_NAME_NOT_FOUND, {}};
    }
    if (device->Flags & DO_DEVICE_INITIALIZING) {
        return {STATUS_NO_SUCH_DEVICE, {}};
    }
    if ((device->Flags & DO_EXCLUSIVE) && HasOpenFileOn(device)) {
        return {STATUS_ACCESS_DENIED, {}};
    }
    auto open = std::make_shared<OpenFile>();
    open->device = device;
    open->driver = device->DriverObject;
    open->file = kernel::CreateFileObject(device);
    InterlockedIncrement(&device->ReferenceCount);
    IO_SECURITY_CONTEXT security{};
    security.DesiredAccess = GENERIC_READ | GENERIC_WRITE;
    kernel::IoRequest r;
    r.major = IRP_MJ_CREATE;
    r.file = open->file;
    const IoResult created = Request(device, r, [&](PIRP irp) {
                                 irp->Flags |= IRP_CREATE_OPERATION | IRP_SYNCHRONOUS_API;
                                 PIO_STACK_LOCATION s = IoGetNextIrpStackLocation(irp);
                                 s->Parameters.Create.SecurityContext = &security;
                                 s->Parameters.Create.Options =
                                     (kFileOpen << 24) | kFileNonDirectoryFile;
                             }).Wait();
    if (!created.Succeeded()) {
        // A failed create gets neither cleanup nor close.
        InterlockedDecrement(&device->ReferenceCount);
        kernel::FreeFileObject(open->file);
        return {created.status, {}, created.information};
    }
    open->handles = 1;
    RegisterOpenFile(open);
    return {created.status, File(open), created.information};
}

File::File(File&& other) noexcept : open_(std::move(other.open_)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        Close();
        open_ = std::move(other.open_);
    }
    return *this;
}

File::~File() {
    Close();
}

File File::Duplicate() const {
    if (!open_) {
        return File();
    }
    std::lock_guard g(open_->mu);
    ++open_->handles;
    return File(open_);
}

PFILE_OBJECT File::FileObject() const {
    return open_ ? open_->file : nullptr;
}

PDEVICE_OBJECT File::Device() const {
    return open_ ? open_->device : nullptr;
}

std::shared_ptr<Request> File::Start(kernel::IoRequest r) {
    if (!open_) {
        // A handle whose open failed (or that was closed), used anyway: refused as Windows
        // refuses an invalid handle, and said, so that the test's first failure is the open.
        std::fprintf(stderr, "application: request on a handle that is not open\n");
        return Request::Refused(STATUS_INVALID_HANDLE);
    }
    r.file = open_->file;
    auto request = std::make_shared<Request>(open_->device, r);
    open_->Track(request);
    return request;
}

IoResult File::Read(std::span<uint8_t> buffer) {
    return StartRead(buffer)->Wait();
}

IoResult File::Write(std::span<const uint8_t> data) {
    return StartWrite(data)->Wait();
}

IoResult File::DeviceControl(ULONG code, std::span<const uint8_t> in, std::span<uint8_t> out) {
    return StartDeviceControl(code, in, out)->Wait();
}

std::shared_ptr<Request> File::StartRead(ULONG length) {
    kernel::IoRequest r;
    r.major = IRP_MJ_READ;
    r.out_length = length;
    return Start(r);
}

std::shared_ptr<Request> File::StartRead(std::span<uint8_t> buffer) {
    kernel::IoRequest r;
    r.major = IRP_MJ_READ;
    r.out = buffer.data();
    r.out_length = static_cast<ULONG>(buffer.size());
    return Start(r);
}

std::shared_ptr<Request> File::StartWrite(std::span<const uint8_t> data) {
    kernel::IoRequest r;
    r.major = IRP_MJ_WRITE;
    r.in = data.data();
    r.in_length = static_cast<ULONG>(data.size());
    return Start(r);
}

std::shared_ptr<Request> File::StartDeviceControl(ULONG code, std::span<const uint8_t> in,
                                                  ULONG out_length) {
    kernel::IoRequest r;
    r.major = IRP_MJ_DEVICE_CONTROL;
    r.code = code;
    r.in = in.data();
    r.in_length = static_cast<ULONG>(in.size());
    r.out_length = out_length;
    return Start(r);
}

std::shared_ptr<Request> File::StartDeviceControl(ULONG code, std::span<const uint8_t> in,
                                                  std::span<uint8_t> out) {
    kernel::IoRequest r;
    r.major = IRP_MJ_DEVICE_CONTROL;
    r.code = code;
    r.in = in.data();
    r.in_length = static_cast<ULONG>(in.size());
    r.out = out.data();
    r.out_length = static_cast<ULONG>(out.size());
    return Start(r);
}

void File::CancelIo() {
    if (!open_) {
        return;
    }
    open_->CancelAll();
}

void File::Close() {
    if (open_) {
        auto open = std::move(open_);
        open->CloseHandle();
    }
}

}  // namespace yox::sim
