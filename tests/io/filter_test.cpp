// Filter drivers above and below a function driver: a filter that forwards with a completion
// routine and returns the status from below marks its location pending in that routine
// (`if (Irp->PendingReturned) IoMarkIrpPending(Irp)`). The verifier lets that pass and still
// reports a filter whose routine forgets the mark.
#include <gtest/gtest.h>

#include <functional>

#include "tests/support/kernel_fixture.hpp"
#include "yox/kernel/io.hpp"
#include "yox/kernel/kernel.hpp"

namespace {

using namespace yox;

using Dispatch = std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)>;

// Three drivers stacked over a bus-like bottom driver that always pends and completes from a
// thread of its own, so that over the seeds the completion runs before or after the drivers
// above return.
struct Stack {
    static inline Dispatch layer[3];  // top, middle, bottom
    static inline PIRP held = nullptr;
    static inline KEVENT queued;

    PDRIVER_OBJECT drivers[3] = {};
    PDEVICE_OBJECT devices[3] = {};

    template <int I>
    static NTSTATUS NTAPI Run(PDEVICE_OBJECT d, PIRP irp) {
        return layer[I](d, irp);
    }

    Stack() {
        static const char16_t* kNames[] = {u"\\Driver\\top", u"\\Driver\\middle",
                                           u"\\Driver\\bottom"};
        const PDRIVER_DISPATCH runs[] = {Run<0>, Run<1>, Run<2>};
        for (int i = 0; i < 3; ++i) {
            drivers[i] = kernel::CreateDriverObject(kNames[i]);
            for (auto& f : drivers[i]->MajorFunction) {
                f = runs[i];
            }
            IoCreateDevice(drivers[i], 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &devices[i]);
        }
        IoAttachDeviceToDeviceStack(devices[1], devices[2]);
        IoAttachDeviceToDeviceStack(devices[0], devices[1]);
        KeInitializeEvent(&queued, NotificationEvent, FALSE);
        layer[2] = [](PDEVICE_OBJECT, PIRP irp) {
            IoMarkIrpPending(irp);
            held = irp;
            KeSetEvent(&queued, IO_NO_INCREMENT, FALSE);
            return STATUS_PENDING;
        };
    }

    ~Stack() {
        IoDetachDevice(devices[1]);
        IoDetachDevice(devices[2]);
        for (int i = 0; i < 3; ++i) {
            IoDeleteDevice(devices[i]);
            kernel::DeleteDriverObject(drivers[i]);
            layer[i] = nullptr;
        }
    }

    PDEVICE_OBJECT Below(PDEVICE_OBJECT d) const {
        return d == devices[0] ? devices[1] : devices[2];
    }

    IO_STATUS_BLOCK Send() {
        PKTHREAD completer = kernel::StartThread("bus completion", [] {
            KeWaitForSingleObject(&queued, Executive, KernelMode, FALSE, nullptr);
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            held->IoStatus.Status = STATUS_SUCCESS;
            held->IoStatus.Information = 3;
            IoCompleteRequest(held, IO_NO_INCREMENT);
            KeLowerIrql(old);
        });
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        PIRP irp = IoBuildDeviceIoControlRequest(0x222003, devices[0], nullptr, 0, nullptr, 0,
                                                 FALSE, &done, &iosb);
        if (IoCallDriver(devices[0], irp) == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        }
        kernel::JoinThread(completer);
        return iosb;
    }
};

NTSTATUS NTAPI MarkIfPendingReturned(PDEVICE_OBJECT, PIRP irp, PVOID) {
    if (irp->PendingReturned) {
        IoMarkIrpPending(irp);
    }
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI ForgetTheMark(PDEVICE_OBJECT, PIRP, PVOID) {
    return STATUS_SUCCESS;
}

// A filter: forwards with its routine and returns whatever the driver below returned.
Dispatch Filter(Stack& s, PIO_COMPLETION_ROUTINE routine) {
    return [&s, routine](PDEVICE_OBJECT d, PIRP irp) {
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, routine, nullptr, TRUE, TRUE, TRUE);
        return IoCallDriver(s.Below(d), irp);
    };
}

// A function driver: marks the request pending and sends it on to its bus.
Dispatch Function(Stack& s) {
    return [&s](PDEVICE_OBJECT d, PIRP irp) {
        IoMarkIrpPending(irp);
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoCallDriver(s.Below(d), irp);
        return STATUS_PENDING;
    };
}

struct FilterCase {
    const char* name;
    bool filter_on_top;
    PIO_COMPLETION_ROUTINE routine;
};

const FilterCase kCorrect[] = {
    {"AboveTheFunctionDriver", true, MarkIfPendingReturned},
    {"BelowTheFunctionDriver", false, MarkIfPendingReturned},
};

const FilterCase kBroken[] = {
    {"AboveTheFunctionDriver", true, ForgetTheMark},
    {"BelowTheFunctionDriver", false, ForgetTheMark},
};

void RunStack(const FilterCase& c, bool expect_success) {
    Stack s;
    Stack::layer[0] = c.filter_on_top ? Filter(s, c.routine) : Function(s);
    Stack::layer[1] = c.filter_on_top ? Function(s) : Filter(s, c.routine);
    const IO_STATUS_BLOCK iosb = s.Send();
    if (expect_success) {
        EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
        EXPECT_EQ(iosb.Information, 3u);
        EXPECT_EQ(kernel::OutstandingIrps(), 0u);
    }
}

class CorrectFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(CorrectFilter, MarksInItsCompletionRoutineAndPasses) {
    test::OnKernels([&] { RunStack(GetParam(), true); });
}

INSTANTIATE_TEST_SUITE_P(Io, CorrectFilter, ::testing::ValuesIn(kCorrect),
                         [](const auto& info) { return std::string(info.param.name); });

class BrokenFilter : public ::testing::TestWithParam<FilterCase> {};

// Whichever runs first, the filter's return or the bus's completion, the missing mark is found.
TEST_P(BrokenFilter, MissingMarkIsReportedOnEverySeed) {
    for (uint64_t seed : {1, 2, 3, 4, 5, 6}) {
        EXPECT_EXIT(test::WithKernel(seed, [&] { RunStack(GetParam(), false); }),
                    test::VerifierOrSanitizerExit, "without marking the IRP pending(.|\n)*IRP");
    }
}

INSTANTIATE_TEST_SUITE_P(Io, BrokenFilter, ::testing::ValuesIn(kBroken),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
