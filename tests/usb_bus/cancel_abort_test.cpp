// Cancelling a pending transfer and aborting a pipe: the transfers end cancelled, with exactly
// the bytes the device had moved.
#include <gtest/gtest.h>

#include <vector>

#include "bus_harness.hpp"
#include "pool_memory.hpp"
#include "sink_device.hpp"

namespace {

using namespace yox;
using test::BusHarness;
using test::OwnRequest;
using test::PoolBuffer;
using test::TestDevice;

constexpr USHORT kTransferUrb = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
// With the short-transfer flag an IN transfer may succeed with fewer bytes than asked, such as 10
// of 64 in the racing test.
constexpr ULONG kInFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;

// One transfer that is sent on construction and must be pending at once. It owns the request and
// the buffer; the destructor's body frees the request before the buffer member goes. The tests
// bring the transfer to its end, by waiting, cancelling or aborting, before the scope closes.
struct Pending {
    Pending(BusHarness& h, USBD_PIPE_HANDLE pipe, ULONG length, ULONG flags)
        : buffer(length + 1), request(test::AllocateOwnRequest(h.lower(), kTransferUrb)) {
        test::BuildTransfer(request->urb, pipe, buffer.bytes, length, flags);
        EXPECT_EQ(test::StartOwnRequest(request, h.lower()), STATUS_PENDING);
    }
    ~Pending() { test::FreeOwnRequest(request); }
    // Reads the event without waiting, so a test can tell that a transfer has already ended, or
    // has not.
    bool Done() const { return KeReadStateEvent(&request->done) != 0; }
    void Wait() const { test::WaitOwnRequest(request); }
    // The field holds the length asked for until the transfer ends and the bytes moved afterwards,
    // so it is a result only after completion.
    ULONG Bytes() const { return request->urb->UrbBulkOrInterruptTransfer.TransferBufferLength; }
    NTSTATUS Status() const { return request->result.status; }
    USBD_STATUS Usbd() const { return request->urb->UrbHeader.Status; }

    PoolBuffer buffer;
    OwnRequest* request;
};

// Needs at least one recorded transfer on the endpoint, since back() has no answer for an empty
// list. The result is a reference, so callers keep the record in a named local while they use it.
const devices::TransferEntry& LastOn(const devices::TrafficRecord& traffic, uint8_t endpoint) {
    return *traffic.OnEndpoint(endpoint).back();
}

TEST(UsbCancel, APendingTransferEndsCancelled) {
    test::ForEachSeed([](uint64_t seed) {
        BusHarness h(seed);
        const test::Pipes p = h.Configure();
        Pending in(h, p.bulk_in.PipeHandle, 64, kInFlags);
        // Nothing is queued on the endpoint, so the transfer is still pending after this second,
        // and the cancel meets one that has settled at the bus.
        kernel::Sleep(kernel::kSecond);
        // IoCancelIrp returns TRUE only if it called a cancel routine, so this also checks that
        // the pending IRP had one.
        EXPECT_TRUE(IoCancelIrp(in.request->irp));
        in.Wait();
        EXPECT_EQ(in.Status(), STATUS_CANCELLED);
        EXPECT_EQ(in.Usbd(), USBD_STATUS_CANCELED);
        EXPECT_EQ(in.Bytes(), 0u);
        const auto traffic = h.Traffic();
        EXPECT_EQ(LastOn(traffic, TestDevice::kBulkIn).end, devices::TransferEnd::kCancelled);
    });
}

// The sink has room for 200 bytes of a 1000-byte transfer: cancelled, the transfer says 200
// bytes went, exactly what the device took, whatever the timing.
TEST(UsbCancel, ACancelledBulkOutReportsExactlyTheBytesTheDeviceTook) {
    for (usb::Timing timing : {usb::Timing::kInstant, usb::Timing::kFrames}) {
        test::ForEachSeed([&](uint64_t seed) {
            test::SinkDevice sink;
            BusHarness h(seed, timing, sink.device);
            const test::Pipes p = h.Configure();
            // The room is set before the transfer is sent. Of its 1000 bytes 200 fit, and the
            // other 800 keep it pending until the cancel.
            sink.SetRoom(h, 200);
            Pending out(h, p.bulk_out.PipeHandle, 1000, 0);
            // Under frame timing the bytes need time to move; a cancel sent at once could find
            // fewer than 200 taken.
            kernel::Sleep(kernel::kSecond);
            IoCancelIrp(out.request->irp);
            out.Wait();
            EXPECT_EQ(out.Status(), STATUS_CANCELLED);
            EXPECT_EQ(out.Bytes(), 200u);
            const devices::TrafficRecord traffic = h.Traffic();
            const devices::TransferEntry& seen =
                LastOn(traffic, devices::BulkDiagDevice::kBulkOutEndpoint);
            EXPECT_EQ(seen.end, devices::TransferEnd::kCancelled);
            // The count is checked in three places that must agree: the URB the driver sees, the
            // traffic record, and what the sink itself received.
            EXPECT_EQ(seen.moved, 200u);
            EXPECT_EQ(sink.Received(h), 200u);
        });
    }
}

// Data arriving as the cancel comes: either ending is right, as long as the request and the
// device agree on it.
TEST(UsbCancel, ACancelRacingTheDataHasOneConsistentEnding) {
    // Runs 20 seeds instead of the default three, to give the race more chances to end either way.
    test::ForEachSeed(
        [](uint64_t seed) {
            BusHarness h(seed);
            const test::Pipes p = h.Configure();
            Pending in(h, p.bulk_in.PipeHandle, 64, kInFlags);
            h.QueueIn(TestDevice::kBulkIn, std::vector<uint8_t>(10, 7));
            // The result is not checked, because the 10 bytes may have completed the transfer
            // already. The IRP belongs to the request and outlives its completion, so the call is
            // still valid then.
            IoCancelIrp(in.request->irp);
            in.Wait();
            const devices::TrafficRecord traffic = h.Traffic();
            const devices::TransferEntry& seen = LastOn(traffic, TestDevice::kBulkIn);
            if (in.Status() == STATUS_SUCCESS) {
                EXPECT_EQ(in.Bytes(), 10u);
                EXPECT_EQ(seen.end, devices::TransferEnd::kCompleted);
            } else {
                EXPECT_EQ(in.Status(), STATUS_CANCELLED);
                // Compared with the record and not with a fixed number, as the rule is that both
                // sides report the same count.
                EXPECT_EQ(in.Bytes(), seen.moved);
                EXPECT_EQ(seen.end, devices::TransferEnd::kCancelled);
            }
        },
        20);
}

TEST(UsbCancel, ARequestCancelledBeforeItIsSentEndsCancelled) {
    test::ForEachSeed([](uint64_t seed) {
        BusHarness h(seed);
        const test::Pipes p = h.Configure();
        test::PoolUrb urb(kTransferUrb);
        PoolBuffer data(64);
        test::BuildTransfer(urb.urb, p.bulk_in.PipeHandle, data.bytes, 64, kInFlags);
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        // The I/O manager frees this IRP on completion, after which the outcome is read from iosb
        // and not from the IRP. Both iosb and the event are on the stack, so the body must not
        // return before the request has ended.
        PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, h.lower(), nullptr,
                                                 0, nullptr, 0, TRUE, &done, &iosb);
        // An internal USB submit carries its URB in Argument1 of the stack location the lower
        // driver will see.
        IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb.urb;
        EXPECT_FALSE(IoCancelIrp(irp));  // no cancel routine yet: only the flag
        // The driver below has to notice the cancel flag that was set before it received the IRP.
        // Whether it completes the IRP inside the call or later, the same two statuses are
        // expected.
        if (IoCallDriver(h.lower(), irp) == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        }
        EXPECT_EQ(iosb.Status, STATUS_CANCELLED);
        EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_CANCELED);
    });
}

TEST(UsbAbort, AbortPipeEndsEveryTransferPendingOnThatPipeFirst) {
    for (usb::Timing timing : {usb::Timing::kInstant, usb::Timing::kFrames}) {
        test::ForEachSeed([&](uint64_t seed) {
            BusHarness h(seed, timing);
            const test::Pipes p = h.Configure();
            Pending first(h, p.bulk_in.PipeHandle, 64, kInFlags);
            Pending second(h, p.bulk_in.PipeHandle, 64, kInFlags);
            // A transfer on another pipe serves as the control: the abort of the bulk IN pipe must
            // leave it pending.
            Pending other(h, p.interrupt_in.PipeHandle, 16, USBD_SHORT_TRANSFER_OK);
            kernel::Sleep(kernel::kSecond);

            test::PoolUrb abort(sizeof(struct _URB_PIPE_REQUEST));
            abort->UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
            abort->UrbPipeRequest.PipeHandle = p.bulk_in.PipeHandle;
            const test::UrbReturn r = test::SubmitUrb(h.lower(), abort.urb);
            // The abort is expected to return pending even with instant timing, while its final
            // status is success.
            EXPECT_EQ(r.returned, STATUS_PENDING);
            EXPECT_EQ(r.status, STATUS_SUCCESS);
            for (const Pending* t : {&first, &second}) {
                // Checked without a wait: by the time the abort has completed, both transfers must
                // already have ended.
                EXPECT_TRUE(t->Done());  // before the abort itself
                EXPECT_EQ(t->Status(), STATUS_CANCELLED);
                EXPECT_EQ(t->Usbd(), USBD_STATUS_CANCELED);
            }
            EXPECT_FALSE(other.Done());
            // The control transfer would otherwise stay pending, so it is cancelled and waited for
            // before its Pending is destroyed.
            IoCancelIrp(other.request->irp);
            other.Wait();
        });
    }
}

// An OUT transfer that ends failed or short halts the pipe as a host controller halts at the failed
// descriptor: the transfers queued behind it end with nothing moved, and so does one sent later
// with another request, until the pipe is reset. A transfer that ends whole halts nothing.
TEST(UsbHalt, AFailedOrShortOutTransferHaltsThePipeUntilItIsReset) {
    // One way for the first transfer to end, whether that halts the pipe, and the URB function
    // that lifts the halt. The halting cases cover three such functions: reset, sync reset and
    // abort. The delay case halts nothing and returns before reset is read, so its 0 is not sent.
    struct Case {
        const char* name;
        devices::Fault fault;
        bool halts;
        USHORT reset;
    };
    const Case cases[] = {
        {"data error",
         {.kind = devices::FaultKind::kDataError, .bytes = 10},
         true,
         URB_FUNCTION_RESET_PIPE},
        {"short",
         {.kind = devices::FaultKind::kShort, .bytes = 10},
         true,
         URB_FUNCTION_SYNC_RESET_PIPE},
        {"zero length", {.kind = devices::FaultKind::kZeroLength}, true, URB_FUNCTION_ABORT_PIPE},
        {"not ready", {.kind = devices::FaultKind::kNotReady}, true, URB_FUNCTION_RESET_PIPE},
        {"delay", {.kind = devices::FaultKind::kDelay}, false, 0},
    };
    for (usb::Timing timing : {usb::Timing::kInstant, usb::Timing::kFrames}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            test::ForEachSeed([&](uint64_t seed) {
                test::SinkDevice sink;
                BusHarness h(seed, timing, sink.device);
                const test::Pipes p = h.Configure();
                // Faults are decided as transfers are submitted; the delay has all three queued
                // before the first one ends.
                h.bus->WithDevice(h.pdo, [&](devices::UsbDevice& d) {
                    // A copy, because the case is const and is used again for the next seed and
                    // timing.
                    devices::Fault fault = c.fault;
                    fault.delay = kernel::kMillisecond;
                    d.Faults().OnPipe(devices::BulkDiagDevice::kBulkOutEndpoint, fault);
                });
                Pending first(h, p.bulk_out.PipeHandle, 100, 0);
                Pending second(h, p.bulk_out.PipeHandle, 100, 0);
                Pending third(h, p.bulk_out.PipeHandle, 100, 0);
                first.Wait();
                second.Wait();
                third.Wait();
                // Without a halt all three transfers go through whole: 3 * 100 = 300 bytes. The
                // return ends this seed's run only.
                if (!c.halts) {
                    EXPECT_EQ(sink.Received(h), 300u);
                    return;
                }
                // Taken from the URB because the cases differ in how much moves. If the first
                // transfer reports 10 bytes, the sink must hold 10 now, so nothing of the second
                // or third arrived, and 110 after the reset and one whole transfer.
                const ULONG taken = first.Bytes();
                EXPECT_EQ(sink.Received(h), taken);
                for (const Pending* t : {&second, &third}) {
                    EXPECT_EQ(t->Usbd(), USBD_STATUS_ENDPOINT_HALTED);
                    EXPECT_EQ(t->Bytes(), 0u);
                }
                // Another request ends halted while the pipe is.
                PoolBuffer data(100);
                // Held without a Pending, so it needs its own buffer and the explicit free at the
                // end.
                test::OwnRequest* later = test::AllocateOwnRequest(h.lower(), kTransferUrb);
                test::BuildTransfer(later->urb, p.bulk_out.PipeHandle, data.bytes, 100, 0);
                EXPECT_EQ(test::StartOwnRequest(later, h.lower()), STATUS_PENDING);
                test::WaitOwnRequest(later);
                EXPECT_EQ(later->result.status, STATUS_UNSUCCESSFUL);
                EXPECT_EQ(later->urb->UrbHeader.Status, USBD_STATUS_ENDPOINT_HALTED);

                test::PoolUrb reset(sizeof(struct _URB_PIPE_REQUEST));
                reset->UrbHeader.Function = c.reset;
                reset->UrbPipeRequest.PipeHandle = p.bulk_out.PipeHandle;
                EXPECT_EQ(test::SubmitUrb(h.lower(), reset.urb).status, STATUS_SUCCESS);
                // The URB is built anew because the halted transfer wrote its status and its moved
                // length into it; the length to send has to be 100 again.
                test::BuildTransfer(later->urb, p.bulk_out.PipeHandle, data.bytes, 100, 0);
                EXPECT_EQ(test::StartOwnRequest(later, h.lower()), STATUS_PENDING);
                test::WaitOwnRequest(later);
                EXPECT_EQ(later->result.status, STATUS_SUCCESS);
                EXPECT_EQ(sink.Received(h), taken + 100u);
                test::FreeOwnRequest(later);
            });
        }
    }
}

// One transfer at a time: after a failed one, the same request sent again goes at once.
TEST(UsbHalt, TheFailedRequestSentAgainGoesAtOnce) {
    // Unlike the test above, no pipe reset comes between the two sends: it is the failed request
    // itself that goes out again, not another one, and nothing is queued behind it.
    for (usb::Timing timing : {usb::Timing::kInstant, usb::Timing::kFrames}) {
        test::ForEachSeed([&](uint64_t seed) {
            test::SinkDevice sink;
            BusHarness h(seed, timing, sink.device);
            const test::Pipes p = h.Configure();
            h.bus->WithDevice(h.pdo, [&](devices::UsbDevice& d) {
                d.Faults().OnPipe(devices::BulkDiagDevice::kBulkOutEndpoint,
                                  {.kind = devices::FaultKind::kDataError, .bytes = 10});
            });
            Pending out(h, p.bulk_out.PipeHandle, 100, 0);
            out.Wait();
            EXPECT_EQ(out.Status(), STATUS_DEVICE_DATA_ERROR);
            // The failed send moves 10 of its 100 bytes and this one sends 90, so the sink ends
            // with 10 + 90 = 100. The buffer is sent from its start again, as only the count is
            // checked.
            test::BuildTransfer(out.request->urb, p.bulk_out.PipeHandle, out.buffer.bytes, 90, 0);
            EXPECT_EQ(test::StartOwnRequest(out.request, h.lower()), STATUS_PENDING);
            out.Wait();
            EXPECT_EQ(out.Status(), STATUS_SUCCESS);
            EXPECT_EQ(sink.Received(h), 100u);
        });
    }
}

}  // namespace

namespace {

// Sends an abort or a reset for one pipe and expects success. The URB lives only as long as this
// call.
void PipeRequest(BusHarness& h, USHORT function, USBD_PIPE_HANDLE pipe) {
    test::PoolUrb urb(sizeof(struct _URB_PIPE_REQUEST));
    urb->UrbHeader.Function = function;
    urb->UrbPipeRequest.PipeHandle = pipe;
    EXPECT_EQ(test::SubmitUrb(h.lower(), urb.urb).status, STATUS_SUCCESS);
}

// The traffic record places the aborts and both kinds of reset of a pipe among its transfers,
// and keeps every transfer's flags.
TEST(UsbAbort, TheRecordKeepsPipeActionsInTheirPlaceAndTheFlags) {
    test::ForEachSeed([](uint64_t seed) {
        BusHarness h(seed);
        const test::Pipes p = h.Configure();
        // Transfers recorded up to here, set-up included, are the baseline, so the checks below
        // count only from this point.
        const uint64_t before = h.Traffic().totals.transfers;
        {
            Pending in(h, p.bulk_in.PipeHandle, 64, kInFlags);
            // Lets the transfer be recorded before the abort, which then has one more transfer
            // ahead of it. The abort also ends the transfer, so the scope can close without a
            // wait.
            kernel::Sleep(kernel::kMillisecond);
            PipeRequest(h, URB_FUNCTION_ABORT_PIPE, p.bulk_in.PipeHandle);
        }
        PipeRequest(h, URB_FUNCTION_SYNC_RESET_PIPE, p.bulk_in.PipeHandle);
        {
            Pending out(h, p.bulk_out.PipeHandle, 8, 0);
            // Resets the IN pipe after an OUT transfer was sent, to show that transfers_before
            // counts the transfers of the whole device and not of the pipe.
            PipeRequest(h, URB_FUNCTION_RESET_PIPE, p.bulk_in.PipeHandle);
            out.Wait();
        }
        const devices::TrafficRecord traffic = h.Traffic();
        const auto actions = traffic.PipeActionsOn(TestDevice::kBulkIn);
        // An ASSERT, since the lines below index three entries and must not run with fewer.
        ASSERT_EQ(actions.size(), 3u);
        EXPECT_EQ(actions[0]->action, devices::PipeAction::kAbort);
        // With a baseline of n, the IN transfer makes n + 1, which the abort and the sync reset
        // both see; the OUT transfer makes n + 2, which the last reset sees. The sync reset is
        // recorded as kHostReset, the plain reset as kClearHalt.
        EXPECT_EQ(actions[0]->transfers_before, before + 1);
        EXPECT_EQ(actions[1]->action, devices::PipeAction::kHostReset);
        EXPECT_EQ(actions[1]->transfers_before, before + 1);
        EXPECT_EQ(actions[2]->action, devices::PipeAction::kClearHalt);
        EXPECT_EQ(actions[2]->transfers_before, before + 2);
        EXPECT_TRUE(traffic.PipeActionsOn(TestDevice::kBulkOut).empty());
        EXPECT_EQ(LastOn(traffic, TestDevice::kBulkIn).flags, kInFlags);
        EXPECT_EQ(LastOn(traffic, TestDevice::kBulkOut).flags, 0u);
    });
}

}  // namespace
