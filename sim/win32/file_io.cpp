// Win32 file requests over the application side. Overlapped requests own their buffers; their
// end (output, status block, event) reaches the program from a completion thread once the driver
// has completed them, later than the completion itself as on the platform, and never once the
// program has begun to exit: its memory may be gone by then.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "event_object.hpp"
#include "file_bridge.hpp"
#include "file_object.hpp"
#include "yox/kernel/kernel.hpp"

namespace yox::win32::kernel {
namespace {

std::shared_ptr<sim::Request> StartOn(sim::File& f, const Io& io, bool owned_output) {
    const auto* in = static_cast<const uint8_t*>(io.in);
    const std::span<const uint8_t> input(in, in == nullptr ? 0 : io.in_length);
    switch (io.operation) {
        case Operation::kRead:
            return owned_output ? f.StartRead(io.out_length)
                                : f.StartRead({static_cast<uint8_t*>(io.out), io.out_length});
        case Operation::kWrite:
            return f.StartWrite(input);
        case Operation::kDeviceControl:
            return owned_output ? f.StartDeviceControl(io.code, input, io.out_length)
                                : f.StartDeviceControl(io.code, input,
                                                       {static_cast<uint8_t*>(io.out),
                                                        io.out == nullptr ? 0 : io.out_length});
        case Operation::kFlush: {
            yox::kernel::IoRequest r;
            r.major = IRP_MJ_FLUSH_BUFFERS;
            r.file = f.FileObject();
            return std::make_shared<sim::Request>(f.Device(), r);
        }
    }
    return nullptr;
}

// The end of an overlapped request, as the program sees it.
struct Delivery {
    std::shared_ptr<Process> process;
    std::shared_ptr<FileObject> file;
    std::shared_ptr<EventObject> event;  // null: the file's own
    std::shared_ptr<sim::Request> request;
    Overlapped where;
    void* out;
    uint32_t out_length;

    void Deliver() {
        const sim::IoResult result = request->Result();
        process->WriteProgramMemory([&] {
            if (out != nullptr && !NT_ERROR(result.status)) {
                const std::span<const uint8_t> output = request->Output();
                std::memcpy(out, output.data(), std::min<size_t>(output.size(), out_length));
            }
            // The count first: a program polling the status then reads a complete answer.
            *where.internal_high = result.information;
            // The program polls the status without this lock (HasOverlappedIoCompleted).
            std::atomic_ref<uintptr_t>(*where.internal)
                .store(static_cast<uint32_t>(result.status), std::memory_order_release);
        });
        KeSetEvent(event ? event->Event() : file->Event(), IO_NO_INCREMENT, FALSE);
    }
};

void DeliverLater(std::shared_ptr<Delivery> d) {
    std::shared_ptr<Process> process = d->process;
    PKTHREAD t = yox::kernel::StartThread(process->Name() + " completion", [d]() mutable {
        d->request->Wait();
        d->Deliver();
        d.reset();  // the kernel keeps this closure
    });
    process->AddThread(t);
    ObDereferenceObject(t);
}

nt::Status SubmitSynchronous(FileObject& file, const Io& io, uint32_t* information) {
    // Comm functions and requests without an OVERLAPPED on an overlapped handle wait for their
    // own request and are not serialized.
    const bool serialize = !file.Overlapped();
    if (serialize) {
        file.LockSynchronous();
    }
    auto request = file.Start([&](sim::File& f) { return StartOn(f, io, false); });
    sim::IoResult result;
    result.status = STATUS_INVALID_HANDLE;
    if (request) {
        result = request->Wait();
    }
    if (serialize) {
        file.UnlockSynchronous();
    }
    if (information != nullptr) {
        *information = static_cast<uint32_t>(result.information);
    }
    return result.status;
}

}  // namespace

nt::Status OpenFile(std::u16string_view kernel_name, bool overlapped, Handle* file) {
    sim::OpenResult opened = sim::File::Open(kernel_name);
    if (!NT_SUCCESS(opened.status)) {
        return opened.status;
    }
    *file =
        CurrentProcess().Insert(std::make_shared<FileObject>(std::move(opened.file), overlapped));
    return opened.status;
}

FileKind KindOf(Handle handle) {
    auto f = CurrentProcess().LookupAs<FileObject>(handle);
    if (!f) {
        return FileKind::kNotAFile;
    }
    return f->Overlapped() ? FileKind::kOverlapped : FileKind::kSynchronous;
}

nt::Status Submit(Handle file, const Io& io, uint32_t* information, const Overlapped* overlapped) {
    auto f = CurrentProcess().LookupAs<FileObject>(file);
    if (!f) {
        return STATUS_INVALID_HANDLE;
    }
    if (overlapped == nullptr || !f->Overlapped()) {
        return SubmitSynchronous(*f, io, information);
    }
    auto d = std::make_shared<Delivery>();
    if (overlapped->event != nullptr) {
        d->event = CurrentProcess().LookupAs<EventObject>(overlapped->event);
        if (!d->event) {
            return STATUS_INVALID_HANDLE;
        }
        d->event->Reset();
    } else {
        KeClearEvent(f->Event());
    }
    d->process = CurrentProcessShared();
    d->file = f;
    d->where = *overlapped;
    d->out = io.out;
    d->out_length = io.out_length;
    *d->where.internal = static_cast<uint32_t>(STATUS_PENDING);
    *d->where.internal_high = 0;
    d->request = f->Start([&](sim::File& file_on) { return StartOn(file_on, io, true); });
    if (!d->request) {
        return STATUS_INVALID_HANDLE;
    }
    f->Track(CurrentThreadId(), d->request);
    const NTSTATUS returned = d->request->Returned();
    if (returned != STATUS_PENDING || d->request->Done()) {
        d->Deliver();
    } else {
        DeliverLater(d);
    }
    if (returned == STATUS_PENDING) {
        return STATUS_PENDING;
    }
    const sim::IoResult result = d->request->Result();
    if (information != nullptr) {
        *information = static_cast<uint32_t>(result.information);
    }
    return result.status;
}

nt::Status CancelIo(Handle file) {
    auto f = CurrentProcess().LookupAs<FileObject>(file);
    if (!f) {
        return STATUS_INVALID_HANDLE;
    }
    f->CancelFor(CurrentThreadId());
    return STATUS_SUCCESS;
}

}  // namespace yox::win32::kernel
