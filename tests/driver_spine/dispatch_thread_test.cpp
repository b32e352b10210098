// DispatchThread: device-control requests of a port run one at a time in arrival order; a
// queued request that is cancelled ends exactly once; a stop cancels what is still queued.
#include <memory>

#include "spine_world.hpp"
#include "yoxser/ioctl.h"

namespace {

using namespace yox;
using spine::Request;
using spine::Spine;

// Reaches the router and is refused there, after running on DispatchThread.
constexpr ULONG kRoutedCode = WIN2K_DUN_IOCTL;

kernel::IoRequest RoutedRequest() {
    kernel::IoRequest r;
    r.major = IRP_MJ_DEVICE_CONTROL;
    r.code = kRoutedCode;
    return r;
}

// A request of the test's own, whose completion notes where and in which order it ended.
struct Traced {
    static inline std::vector<int> order;
    static inline bool all_on_dispatch_thread = true;
    static inline bool all_current = true;
    static inline PPORT_EXTENSION port = nullptr;

    int index;
    PIRP irp;
    KEVENT done;

    static NTSTATUS NTAPI Completion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
        auto* self = static_cast<Traced*>(context);
        order.push_back(self->index);
        all_on_dispatch_thread &= KeGetCurrentThread() == port->pDispatchThread;
        all_current &= port->pCurrentIoctl == irp;
        KeSetEvent(&self->done, IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    Traced(PDEVICE_OBJECT device, int i) : index(i) {
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        irp = IoAllocateIrp(device->StackSize, FALSE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = kRoutedCode;
        IoSetCompletionRoutine(irp, Completion, this, TRUE, TRUE, TRUE);
        EXPECT_EQ(IoCallDriver(device, irp), STATUS_PENDING);
    }
    ~Traced() {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(irp->IoStatus.Status, STATUS_NOT_SUPPORTED);
        IoFreeIrp(irp);
    }
};

TEST(DispatchThread, RunsAPortsRequestsOneAtATimeInArrivalOrder) {
    test::OnKernels([] {
        Spine s;
        PDEVICE_OBJECT port = s.AddPort(u"COM5");
        ASSERT_NE(port, nullptr) << "the driver did not add the port";
        PortExtension(port)->bPortOpen = TRUE;
        Traced::order.clear();
        Traced::all_on_dispatch_thread = true;
        Traced::all_current = true;
        Traced::port = PortExtension(port);
        {
            std::vector<std::unique_ptr<Traced>> requests;
            for (int i = 0; i < 8; i++) {
                requests.push_back(std::make_unique<Traced>(port, i));
            }
        }
        EXPECT_EQ(Traced::order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
        EXPECT_TRUE(Traced::all_on_dispatch_thread);
        EXPECT_TRUE(Traced::all_current);
        EXPECT_EQ(PortExtension(port)->ulDispatchRefs, 0);
        PortExtension(port)->bPortOpen = FALSE;
    });
}

// Cancels each request after a different number of scheduling points, or after DispatchThread had
// all the time it needed, so that the cancel meets it queued, being taken off the queue, running,
// and already ended.
TEST(DispatchThread, ACancelledRequestEndsExactlyOnce) {
    test::OnKernels(
        [] {
            Spine s;
            PDEVICE_OBJECT port = s.AddPort(u"COM5");
            ASSERT_NE(port, nullptr) << "the driver did not add the port";
            PPORT_EXTENSION p = PortExtension(port);
            p->bPortOpen = TRUE;
            int cancelled = 0;
            int ran = 0;
            {
                spine::Drainer drainer(p);
                for (int i = 0; i < 40; i++) {
                    Request r(port, RoutedRequest());
                    EXPECT_EQ(r.returned, STATUS_PENDING);
                    if (i % 4 == 3) {
                        kernel::Sleep(kernel::kMillisecond);  // DispatchThread gets to it first
                    }
                    for (int k = 0; k < i % 8; k++) {
                        kernel::SwitchPoint();
                    }
                    kernel::CancelRequest(r.irp);
                    NTSTATUS status = r.Wait();
                    if (status == STATUS_CANCELLED) {
                        cancelled++;
                        EXPECT_EQ(r.iosb.Information, 0u);
                    } else {
                        EXPECT_EQ(status, STATUS_NOT_SUPPORTED);
                        ran++;
                    }
                }
            }
            EXPECT_EQ(cancelled + ran, 40);
            // The walk gives both outcomes within a seed; under PCT a DispatchThread of higher
            // priority may win every race, and only the exactly-once rule holds.
            if (kernel::CurrentStrategy() == kernel::Strategy::kWalk) {
                EXPECT_GT(cancelled, 0);
                EXPECT_GT(ran, 0);
            }
            EXPECT_EQ(p->ulDispatchRefs, 0);
            EXPECT_TRUE(IsListEmpty(&p->IoctlQueue));
            EXPECT_TRUE(IsListEmpty(&p->CancelledIoctlList));
            p->bPortOpen = FALSE;
        },
        8);
}

TEST(DispatchThread, ARequestCancelledBeforeItIsQueuedEndsAtOnce) {
    test::OnKernels([] {
        Spine s;
        PDEVICE_OBJECT port = s.AddPort(u"COM5");
        ASSERT_NE(port, nullptr) << "the driver did not add the port";
        PortExtension(port)->bPortOpen = TRUE;
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        PIRP irp = kernel::BuildRequest(port, RoutedRequest(), &done, &iosb);
        irp->Cancel = TRUE;
        EXPECT_EQ(IoCallDriver(port, irp), STATUS_CANCELLED);
        EXPECT_EQ(iosb.Status, STATUS_CANCELLED);
        EXPECT_EQ(PortExtension(port)->ulDispatchRefs, 0);
        PortExtension(port)->bPortOpen = FALSE;
    });
}

// Requests queued once the stop was asked for, whether the thread is still running the queue
// or has already left it, all end with STATUS_CANCELLED and none runs.
TEST(DispatchThread, AStopCancelsEveryRequestStillQueued) {
    test::OnKernels(
        [] {
            Spine s;
            PDEVICE_OBJECT port = s.AddPort(u"COM5");
            ASSERT_NE(port, nullptr) << "the driver did not add the port";
            PPORT_EXTENSION p = PortExtension(port);
            p->bPortOpen = TRUE;
            for (int round = 0; round < 4; round++) {
                KeSetEvent(&p->DispatchStopEvent, IO_NO_INCREMENT, FALSE);
                for (int k = 0; k < round * 3; k++) {
                    kernel::SwitchPoint();
                }
                std::vector<std::unique_ptr<Request>> requests;
                for (int i = 0; i < 6; i++) {
                    requests.push_back(std::make_unique<Request>(port, RoutedRequest()));
                }
                EXPECT_EQ(StopDispatchThread(p), STATUS_SUCCESS);
                for (auto& r : requests) {
                    EXPECT_EQ(r->Wait(), STATUS_CANCELLED);
                }
                EXPECT_TRUE(IsListEmpty(&p->IoctlQueue));
                EXPECT_EQ(p->ulDispatchRefs, 0);
                EXPECT_EQ(StartDispatchThread(port), STATUS_SUCCESS);
            }
            p->bPortOpen = FALSE;
        },
        4);
}

// A stop that meets requests at any point of their way: each ends once, and the ones that ran
// form a prefix of the arrival order.
TEST(DispatchThread, NoRequestRunsAfterTheStopCancelledOne) {
    test::OnKernels(
        [] {
            Spine s;
            PDEVICE_OBJECT port = s.AddPort(u"COM5");
            ASSERT_NE(port, nullptr) << "the driver did not add the port";
            PPORT_EXTENSION p = PortExtension(port);
            p->bPortOpen = TRUE;
            for (int round = 0; round < 10; round++) {
                std::vector<std::unique_ptr<Request>> requests;
                for (int i = 0; i < 8; i++) {
                    requests.push_back(std::make_unique<Request>(port, RoutedRequest()));
                }
                for (int k = 0; k < round % 4; k++) {
                    kernel::SwitchPoint();
                }
                EXPECT_EQ(StopDispatchThread(p), STATUS_SUCCESS);
                EXPECT_EQ(p->pDispatchThread, nullptr);
                EXPECT_EQ(p->hDispatchThread, nullptr);
                bool stopped = false;
                for (auto& r : requests) {
                    NTSTATUS status = r->Wait();
                    if (status == STATUS_CANCELLED) {
                        stopped = true;
                    } else {
                        EXPECT_FALSE(stopped) << "a request ran after one was cancelled";
                        EXPECT_EQ(status, STATUS_NOT_SUPPORTED);
                    }
                }
                EXPECT_EQ(p->ulDispatchRefs, 0);
                EXPECT_EQ(StartDispatchThread(port), STATUS_SUCCESS);
            }
            p->bPortOpen = FALSE;
        },
        4);
}

TEST(DispatchThread, AStopOfAStoppedThreadAndARestartAreHarmless) {
    test::OnKernels([] {
        Spine s;
        PDEVICE_OBJECT port = s.AddPort(u"COM5");
        ASSERT_NE(port, nullptr) << "the driver did not add the port";
        PPORT_EXTENSION p = PortExtension(port);
        ASSERT_NE(p->pDispatchThread, nullptr);
        EXPECT_EQ(p->hDispatchThread, nullptr);  // closed once the object is referenced
        EXPECT_EQ(StopDispatchThread(p), STATUS_SUCCESS);
        EXPECT_EQ(StopDispatchThread(p), STATUS_SUCCESS);
        // A device-control request finds the thread missing and starts it again.
        p->bPortOpen = TRUE;
        EXPECT_EQ(spine::DeviceControl(port, kRoutedCode), STATUS_NOT_SUPPORTED);
        EXPECT_NE(p->pDispatchThread, nullptr);
        p->bPortOpen = FALSE;
    });
}

TEST(DispatchThread, OnlyAtPassiveLevel) {
    test::OnKernels([] {
        Spine s;
        PDEVICE_OBJECT port = s.AddPort(u"COM5");
        ASSERT_NE(port, nullptr) << "the driver did not add the port";
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        NTSTATUS start = StartDispatchThread(port);
        NTSTATUS stop = StopDispatchThread(PortExtension(port));
        KeLowerIrql(old);
        EXPECT_EQ(start, STATUS_UNSUCCESSFUL);
        EXPECT_EQ(stop, STATUS_UNSUCCESSFUL);
    });
}

}  // namespace
