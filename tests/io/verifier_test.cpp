// Each I/O rule of the verifier, broken on purpose by a small driver; and one driver using every
// legitimate pattern, which the verifier must let pass.
#include <gtest/gtest.h>

#include <vector>

#include "two_drivers.hpp"

namespace {

using namespace yox;
using test::TwoDrivers;

NTSTATUS CompleteTwice(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS CompleteWithPending(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_PENDING;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_PENDING;
}

VOID NTAPI NeverRuns(PDEVICE_OBJECT, PIRP) {}

NTSTATUS CompleteWithCancelRoutine(PDEVICE_OBJECT, PIRP irp) {
    IoSetCancelRoutine(irp, NeverRuns);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS PendingWithoutMark(PDEVICE_OBJECT, PIRP irp) {
    (void)irp;  // kept by nobody: the rule fires before that matters
    return STATUS_PENDING;
}

NTSTATUS ReturnAtDispatch(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return STATUS_SUCCESS;
}

NTSTATUS TouchAfterCompletion(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    irp->IoStatus.Information = 1;
    return STATUS_SUCCESS;
}

NTSTATUS CallWithoutLocation(PDEVICE_OBJECT d, PIRP irp) {
    // The lower driver forwards to itself: there is no location left.
    return IoCallDriver(d, irp);
}

struct BrokenDriver {
    const char* name;
    NTSTATUS (*lower)(PDEVICE_OBJECT, PIRP);
    const char* report;
};

const BrokenDriver kBroken[] = {
    {"CompletedTwice", CompleteTwice, "completed twice"},
    {"CompletedWithPending", CompleteWithPending, "with STATUS_PENDING"},
    {"CompletedWithCancelRoutine", CompleteWithCancelRoutine, "cancel routine still set"},
    {"PendingWithoutMark", PendingWithoutMark, "without marking the IRP pending"},
    {"ReturnedAtRaisedIrql", ReturnAtDispatch, "returned at another IRQL"},
    {"TouchedAfterCompletion", TouchAfterCompletion,
     "(written after it was completed|use-after-poison)"},
    {"CallWithoutNextLocation", CallWithoutLocation, "without a next stack location"},
};

class IoRules : public ::testing::TestWithParam<BrokenDriver> {};

TEST_P(IoRules, RuleFiresAndNamesItsObject) {
    const BrokenDriver b = GetParam();
    EXPECT_EXIT(test::WithKernel(1,
                                 [&] {
                                     TwoDrivers s;
                                     s.lower = b.lower;
                                     s.Send();
                                 }),
                test::VerifierOrSanitizerExit,
                std::string(b.report) + "(.|\n)*(IRP|object|READ|WRITE)");
}

INSTANTIATE_TEST_SUITE_P(Io, IoRules, ::testing::ValuesIn(kBroken),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IoRules, DeviceObjectsLeftAtTheEndAreReported) {
    EXPECT_EXIT(test::WithKernel(1,
                                 [] {
                                     PDRIVER_OBJECT d = kernel::CreateDriverObject(u"\\Driver\\x");
                                     PDEVICE_OBJECT dev;
                                     IoCreateDevice(d, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE,
                                                    &dev);
                                 }),
                ::testing::ExitedWithCode(3), "device objects left");
}

TEST(IoRules, IrpsOutstandingAtTheEndAreReported) {
    EXPECT_EXIT(test::WithKernel(1, [] { IoAllocateIrp(2, FALSE); }), ::testing::ExitedWithCode(3),
                "IRPs outstanding");
}

// A lower driver that completes twice, after the first completion was stopped by a routine
// with STATUS_MORE_PROCESSING_REQUIRED: for a request the upper driver forwarded and waits on,
// and for an IRP a driver allocated itself.
NTSTATUS NTAPI TakeBack(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST(IoRules, SecondCompletionAfterARoutineTookTheIrpBackIsReported) {
    for (bool own : {false, true}) {
        SCOPED_TRACE(own ? "allocated by the driver" : "forwarded and waited on");
        EXPECT_EXIT(
            test::WithKernel(1,
                             [own] {
                                 TwoDrivers s;
                                 s.lower = CompleteTwice;
                                 KEVENT back;
                                 KeInitializeEvent(&back, NotificationEvent, FALSE);
                                 s.upper = [&](PDEVICE_OBJECT, PIRP irp) {
                                     IoCopyCurrentIrpStackLocationToNext(irp);
                                     IoSetCompletionRoutine(irp, TakeBack, &back, TRUE, TRUE, TRUE);
                                     IoCallDriver(s.bottom, irp);
                                     IoCompleteRequest(irp, IO_NO_INCREMENT);
                                     return STATUS_SUCCESS;
                                 };
                                 if (!own) {
                                     s.Send();
                                     return;
                                 }
                                 PIRP irp = IoAllocateIrp(s.bottom->StackSize, FALSE);
                                 IoSetCompletionRoutine(irp, TakeBack, &back, TRUE, TRUE, TRUE);
                                 IoCallDriver(s.bottom, irp);
                             }),
            ::testing::ExitedWithCode(3), "completed twice \\(a completion routine above");
    }
}

TEST(IoRules, DeletingTheDeviceThatHoldsARequestIsReported) {
    EXPECT_EXIT(test::WithKernel(1,
                                 [] {
                                     TwoDrivers s;
                                     s.lower = [](PDEVICE_OBJECT, PIRP irp) {
                                         IoMarkIrpPending(irp);
                                         return STATUS_PENDING;
                                     };
                                     PIRP own = IoAllocateIrp(s.bottom->StackSize, FALSE);
                                     IoCallDriver(s.bottom, own);
                                     IoDetachDevice(s.bottom);
                                     IoDeleteDevice(s.bottom);
                                 }),
                ::testing::ExitedWithCode(3), "IRP still in the device's driver");
}

// A driver that allocates its own IRP, reuses it after its completion routine kept it, and
// completes a forwarded request a second time: every pattern is legal.
NTSTATUS NTAPI KeepOwnIrp(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST(IoRules, CorrectDriverPatternsPassSilently) {
    test::OnKernels([] {
        TwoDrivers s;
        PIRP own = IoAllocateIrp(s.bottom->StackSize, FALSE);
        for (int round = 0; round < 3; ++round) {
            KEVENT done;
            KeInitializeEvent(&done, NotificationEvent, FALSE);
            IoReuseIrp(own, STATUS_SUCCESS);
            PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(own);
            next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
            IoSetCompletionRoutine(own, KeepOwnIrp, &done, TRUE, TRUE, TRUE);
            if (IoCallDriver(s.bottom, own) == STATUS_PENDING) {
                KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            }
            EXPECT_EQ(own->IoStatus.Status, STATUS_SUCCESS);
        }
        IoFreeIrp(own);
        EXPECT_EQ(s.Send().Status, STATUS_SUCCESS);
        EXPECT_EQ(kernel::OutstandingIrps(), 0u);
    });
}

// A freed IRP stays known as freed after many others were freed since, in both modes (free mode
// keeps the freed IRPs per shard of the I/O manager's records, deterministic mode in one queue).
struct AfterFree {
    const char* name;
    void (*use)(PDEVICE_OBJECT, PIRP);
    const char* report;
};

const AfterFree kAfterFree[] = {
    {"FreedTwice", [](PDEVICE_OBJECT, PIRP irp) { IoFreeIrp(irp); }, "IRP freed twice"},
    {"SentAfterFree", [](PDEVICE_OBJECT d, PIRP irp) { IoCallDriver(d, irp); },
     "IoCallDriver with an IRP already completed and freed"},
    {"CompletedAfterFree",
     [](PDEVICE_OBJECT, PIRP irp) { IoCompleteRequest(irp, IO_NO_INCREMENT); },
     "IRP completed twice \\(it was already completed\\)"},
};

class FreedIrps : public ::testing::TestWithParam<AfterFree> {};

TEST_P(FreedIrps, AUseAfterFreeIsReportedInEitherMode) {
    const AfterFree a = GetParam();
    for (kernel::Mode mode : {kernel::Mode::kDeterministic, kernel::Mode::kFree}) {
        SCOPED_TRACE(mode == kernel::Mode::kFree ? "free mode" : "deterministic mode");
        kernel::Options options;
        options.mode = mode;
        EXPECT_EXIT(test::WithKernel(
                        1,
                        [&] {
                            TwoDrivers s;
                            PIRP freed = IoAllocateIrp(s.bottom->StackSize, FALSE);
                            IoFreeIrp(freed);
                            for (int i = 0; i < 500; ++i) {
                                IoFreeIrp(IoAllocateIrp(s.bottom->StackSize, FALSE));
                            }
                            a.use(s.bottom, freed);
                        },
                        options),
                    test::VerifierOrSanitizerExit, a.report);
    }
}

INSTANTIATE_TEST_SUITE_P(Io, FreedIrps, ::testing::ValuesIn(kAfterFree),
                         [](const auto& info) { return std::string(info.param.name); });

// Many threads drive requests through one stack at once, each with an IRP of its own that it
// reuses and one the I/O manager builds: every legal pattern still passes, nothing is left.
TEST(FreeMode, ConcurrentRequestsThroughOneStackPassTheRules) {
    kernel::Options options;
    options.mode = kernel::Mode::kFree;
    test::WithKernel(
        1,
        [] {
            TwoDrivers s;
            std::vector<PKTHREAD> threads;
            for (int t = 0; t < 8; ++t) {
                threads.push_back(kernel::StartThread("sender", [&s] {
                    PIRP own = IoAllocateIrp(s.bottom->StackSize, FALSE);
                    for (int round = 0; round < 200; ++round) {
                        KEVENT done;
                        KeInitializeEvent(&done, NotificationEvent, FALSE);
                        IoReuseIrp(own, STATUS_SUCCESS);
                        IoGetNextIrpStackLocation(own)->MajorFunction =
                            IRP_MJ_INTERNAL_DEVICE_CONTROL;
                        IoSetCompletionRoutine(own, KeepOwnIrp, &done, TRUE, TRUE, TRUE);
                        if (IoCallDriver(s.bottom, own) == STATUS_PENDING) {
                            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
                        }
                        EXPECT_EQ(s.Send().Status, STATUS_SUCCESS);
                    }
                    IoFreeIrp(own);
                }));
            }
            for (PKTHREAD t : threads) {
                kernel::JoinThread(t);
            }
            EXPECT_EQ(kernel::OutstandingIrps(), 0u);
        },
        options);
}

}  // namespace
