// Synchronous control requests as the CDC modem sees them: refusals that send nothing, the time
// limit and the wait without one, failures of the lower driver, short answers, the setup packets
// on the wire and the framed-write acknowledgement.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "sim/devices/cdc_modem.hpp"
#include "tests/driver_usb/usb_world.hpp"
#include "usb/control_request.h"
#include "usb/pipe_requests.h"
#include "usb/submit_urb.h"
#include "usb/vendor_mode.h"
#include "yox/kernel/io.hpp"
#include "yoxser/device_protocol.h"

namespace {

using namespace yox;
using devices::CdcModem;
using devices::CdcModemOptions;
using devices::Fault;
using devices::FaultKind;
using devices::SetupPacket;
using test::ClassRequest;
using test::UsbWorld;

// Matches by request type and code alone; value, index and length do not take part.
constexpr devices::RequestMatch kGetLineCoding{YOX_CDC_REQTYPE_IN, YOX_CDC_GET_LINE_CODING};
constexpr devices::RequestMatch kFramedWrite{YOX_FRAMED_WRITE_REQTYPE, YOX_FRAMED_WRITE_REQUEST};

std::shared_ptr<CdcModem> Modem(CdcModemOptions options = {}) {
    return std::make_shared<CdcModem>(options);
}

// Asks for the whole line coding. The value is zero and no interface is named here; the wire test
// below shows that the packet goes out with the communication interface as its index.
CONTROL_REQUEST GetLineCoding() {
    return ClassRequest(YOX_CDC_REQTYPE_IN, YOX_CDC_GET_LINE_CODING, 0, YOX_CDC_LINE_CODING_SIZE);
}

// The starting values are ones no test expects. A call that returned without writing the byte
// count would leave 0xFFFF and fail the checks for zero.
struct Sent {
    NTSTATUS status = STATUS_PENDING;
    ULONG moved = 0xFFFF;
    int64_t took = 0;
};

// The answer lands in the caller's own record, so data is read from request.Data afterwards. The
// size can be given smaller than the record to test the length checks; the time covers the call
// alone.
Sent Send(CONTROL_REQUEST& request, ULONG size = sizeof(CONTROL_REQUEST)) {
    Sent sent;
    const int64_t start = kernel::Now();
    sent.status = SendControlRequest(UsbWorld::PortDevice(), &request, size, &sent.moved);
    sent.took = kernel::Now() - start;
    return sent;
}

// A pipe request for the bulk-in pipe, for calls straight to SubmitUrbSync.
struct _URB_PIPE_REQUEST ResetBulkInUrb() {
    // Needs a started port, because the handle is looked up through the data interface's entry. It
    // belongs to the present configuration and is not to be kept over a restart.
    PPORT_EXTENSION port = UsbWorld::Port();
    struct _URB_PIPE_REQUEST urb {};
    urb.Hdr.Length = sizeof(urb);
    urb.Hdr.Function = URB_FUNCTION_RESET_PIPE;
    // Success is set in advance, so a URB that a failing call leaves alone would read as a
    // success. The lower-driver test below depends on this.
    urb.Hdr.Status = USBD_STATUS_SUCCESS;
    urb.PipeHandle =
        port->pInterfaceInfo[port->ucDataInterface]->Pipes[port->ucBulkInPipe].PipeHandle;
    return urb;
}

TEST(SubmitUrbSync, RefusedAtDispatchLevelWithoutSendingAnything) {
    test::ForEachSeed([](uint64_t seed) {
        UsbWorld w(seed, Modem());
        ASSERT_TRUE(w.plugged.Started());
        // Counted after the start, whose own requests would otherwise hide whether this call sent
        // something.
        const size_t before = w.ControlCount();
        auto urb = ResetBulkInUrb();
        KIRQL old;
        // A synchronous call has to wait for its completion, and a thread may not block at
        // DISPATCH_LEVEL. The level is lowered again before the checks, so that these run at
        // normal level.
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        const NTSTATUS status = SubmitUrbSync(UsbWorld::PortDevice(), reinterpret_cast<PURB>(&urb));
        KeLowerIrql(old);
        EXPECT_EQ(status, STATUS_CANCELLED);
        EXPECT_EQ(urb.Hdr.Status, USBD_STATUS_CANCELED);
        EXPECT_LT(urb.Hdr.Status, 0);  // a failure to callers that test the sign
        EXPECT_EQ(w.ControlCount(), before);
    });
}

TEST(SubmitUrbSync, RefusedWhileThePortIsNotConfigured) {
    test::ForEachSeed([](uint64_t seed) {
        UsbWorld w(seed, Modem());
        ASSERT_TRUE(w.plugged.Started());
        // Built before the port is unconfigured, since it follows the port's interface data to the
        // pipe handle.
        auto urb = ResetBulkInUrb();
        // A query-remove unconfigures the port, and a cancel-remove restores nothing.
        w.machine.Pnp().QueryRemoveThenCancel(*w.plugged.node);
        const size_t before = w.ControlCount();
        // Replaces the preset success with a value the driver would not leave as a result, so the
        // check below can tell an untouched URB.
        urb.Hdr.Status = USBD_STATUS_PENDING;
        EXPECT_EQ(SubmitUrbSync(UsbWorld::PortDevice(), reinterpret_cast<PURB>(&urb)),
                  STATUS_DELETE_PENDING);
        EXPECT_EQ(urb.Hdr.Status, USBD_STATUS_PENDING);  // untouched
        CONTROL_REQUEST request = GetLineCoding();
        const Sent sent = Send(request);
        EXPECT_EQ(sent.status, STATUS_DELETE_PENDING);
        EXPECT_EQ(sent.moved, 0u);
        // The two pipe helpers report the refusal as a plain STATUS_UNSUCCESSFUL, so their callers
        // cannot tell it from other failures, while the lower calls return STATUS_DELETE_PENDING.
        EXPECT_EQ(ResetBulkInPipe(UsbWorld::PortDevice()), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(AbortPipe(UsbWorld::PortDevice(), 0, 1), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(w.ControlCount(), before);
    });
}

TEST(SubmitUrbSync, ADeviceThatNeverAnswersCostsTwoSeconds) {
    test::ForEachSeed([](uint64_t seed) {
        UsbWorld w(seed, Modem());
        ASSERT_TRUE(w.plugged.Started());
        // The fault is used up by one request: the second send below gets a normal answer without
        // a further change to the plan.
        w.EditFaults(
            [](devices::FaultPlan& f) { f.OnRequest(kGetLineCoding, {FaultKind::kNoAnswer}); });
        CONTROL_REQUEST request = GetLineCoding();
        const Sent sent = Send(request);
        // On a timeout the returned status is a USBD code and not an NTSTATUS. It is negative, so
        // callers should test the sign and not compare with a particular timeout status.
        EXPECT_EQ(sent.status, USBD_STATUS_REQUEST_FAILED);
        EXPECT_LT(sent.status, 0);
        EXPECT_EQ(sent.moved, 0u);
        EXPECT_GE(sent.took, 2 * kernel::kSecond);
        EXPECT_LT(sent.took, 2 * kernel::kSecond + 100 * kernel::kMillisecond);
        // The bus cancelled it: nothing is left outstanding on the default pipe.
        EXPECT_EQ(w.Controls().back().end, devices::TransferEnd::kCancelled);
        // The port still works.
        const Sent again = Send(request);
        EXPECT_EQ(again.status, STATUS_SUCCESS);
        EXPECT_EQ(again.moved, YOX_CDC_LINE_CODING_SIZE);
    });
}

TEST(SubmitUrbSync, WithoutATimeLimitTheCallWaitsForALateAnswer) {
    test::ForEachSeed([](uint64_t seed) {
        sim::DeviceSetup setup;
        setup.config = 0x1000;  // NoTimeoutOnCtlReq
        UsbWorld w(seed, Modem(), setup);
        ASSERT_TRUE(w.plugged.Started());
        // Makes sure the setting reached the port; otherwise the request below would be cut off by
        // the two-second limit.
        ASSERT_TRUE(UsbWorld::Port()->NoTimeoutOnCtlReq);
        w.EditFaults([](devices::FaultPlan& f) {
            // Thirty seconds is far beyond that limit, so a successful answer shows that there was
            // none.
            f.OnRequest(kGetLineCoding, {.kind = FaultKind::kDelay, .delay = 30 * kernel::kSecond});
        });
        CONTROL_REQUEST request = GetLineCoding();
        const Sent sent = Send(request);
        EXPECT_EQ(sent.status, STATUS_SUCCESS);
        EXPECT_EQ(sent.moved, YOX_CDC_LINE_CODING_SIZE);
        EXPECT_GE(sent.took, 30 * kernel::kSecond);
        YOX_CDC_LINE_CODING coding;
        std::memcpy(&coding, request.Data, sizeof(coding));
        EXPECT_EQ(coding.dwDTERate, 115200u);
    });
}

TEST(SubmitUrbSync, ALowerDriverThatFailsAtOnceLeavesUsbdStatusError) {
    struct Case {
        NTSTATUS status;
        bool no_timeout;
    };
    // The four the bus driver uses for a request it never took, with and without the time limit,
    // and one more: a failure is never passed off as the URB's untouched success.
    const Case cases[] = {
        {STATUS_DEVICE_NOT_READY, false}, {STATUS_DEVICE_NOT_READY, true},
        {STATUS_CANCELLED, false},        {STATUS_DEVICE_DATA_ERROR, false},
        {STATUS_UNSUCCESSFUL, true},      {STATUS_INVALID_PARAMETER, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.status << " no_timeout " << c.no_timeout);
        test::ForEachSeed([&](uint64_t seed) {
            sim::DeviceSetup setup;
            if (c.no_timeout) {
                setup.config = 0x1000;
            }
            UsbWorld w(seed, Modem(), setup);
            ASSERT_TRUE(w.plugged.Started());
            // The port's own threads have their transfers out by then, so the injected answer
            // meets this request and not one of theirs.
            kernel::Sleep(10 * kernel::kMillisecond);
            // Read after the pause, so that the start's control requests are already in the count.
            const size_t before = w.ControlCount();
            auto urb = ResetBulkInUrb();
            // Armed directly before the call, because the status goes to the next request passed
            // down to this device object.
            kernel::InjectCallDriverStatus(w.pdo, c.status);
            EXPECT_EQ(SubmitUrbSync(UsbWorld::PortDevice(), reinterpret_cast<PURB>(&urb)),
                      c.status);
            // The URB went in with a success status, so the driver itself must have overwritten
            // it. The unchanged count shows that the device never saw the request.
            EXPECT_EQ(urb.Hdr.Status, USBD_STATUS_ERROR);
            EXPECT_EQ(w.ControlCount(), before);
        });
    }
}

TEST(SendControlRequest, RefusesWhatItDoesNotSend) {
    struct Case {
        const char* what;
        UCHAR type;
        USHORT length;
        ULONG size;
    };
    // In the type byte, bits 5 and 6 give the type and bits 0 to 4 the recipient. 0xE1 is 1110
    // 0001, so type 3 and recipient 1; 0xDF is 1101 1111, so the type is vendor but the recipient
    // is 31. The last three rows have a good type and fail on length: a setup packet alone takes
    // eight bytes, one more than the final row offers.
    const Case cases[] = {
        {"type 3", 0x60, 0, sizeof(CONTROL_REQUEST)},
        {"type 3 in", 0xE1, 0, sizeof(CONTROL_REQUEST)},
        {"recipient 3", 0x23, 0, sizeof(CONTROL_REQUEST)},
        {"recipient 31", 0xDF, 0, sizeof(CONTROL_REQUEST)},
        {"standard", 0x80, 2, sizeof(CONTROL_REQUEST)},
        {"data stage beyond the record", 0xA1, 9, sizeof(CONTROL_REQUEST)},
        {"record shorter than its data stage", 0xA1, 7, CONTROL_REQUEST_SIZE(6)},
        {"record shorter than a setup packet", 0x21, 0, 7},
    };
    test::ForEachSeed([&](uint64_t seed) {
        UsbWorld w(seed, Modem());
        ASSERT_TRUE(w.plugged.Started());
        const size_t before = w.ControlCount();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            // The request code stays the same, so the refusal can come just from the type, the
            // length or the size. The record is full-sized in each case; it is the size passed
            // along that is smaller.
            CONTROL_REQUEST request = ClassRequest(c.type, 0x21, 0, c.length);
            const Sent sent = Send(request, c.size);
            EXPECT_EQ(sent.status, STATUS_INVALID_PARAMETER);
            EXPECT_EQ(sent.moved, 0u);
        }
        EXPECT_EQ(w.ControlCount(), before);
    });
}

TEST(SendControlRequest, AShortAnswerCountsTheBytesThatCame) {
    test::ForEachSeed([](uint64_t seed) {
        UsbWorld w(seed, Modem());
        ASSERT_TRUE(w.plugged.Started());
        w.EditFaults([](devices::FaultPlan& f) {
            // Five bytes cover the four of the rate and one more, so the rate is complete and the
            // rest of the structure is missing.
            f.OnRequest(kGetLineCoding, {.kind = FaultKind::kShort, .bytes = 5});
        });
        CONTROL_REQUEST request = GetLineCoding();
        std::memset(request.Data, 0xEE, sizeof(request.Data));
        const Sent sent = Send(request);
        // A short answer still counts as success, so a caller has to look at the byte count before
        // using the data.
        EXPECT_EQ(sent.status, STATUS_SUCCESS);
        EXPECT_EQ(sent.moved, 5u);
        const uint32_t rate = 115200;
        EXPECT_EQ(std::memcmp(request.Data, &rate, 4), 0);
        EXPECT_EQ(request.Data[5], 0xEE);  // nothing written past what came
    });
}

TEST(SendControlRequest, SetupPacketsOnTheWire) {
    struct Case {
        const char* what;
        CONTROL_REQUEST (*build)();
        SetupPacket expected;
        std::vector<uint8_t> data;  // OUT data stage the device gets
    };
    const Case cases[] = {
        {"GET_LINE_CODING", GetLineCoding, {0xA1, 0x21, 0, CdcModem::kCommInterface, 7}, {}},
        {"SET_LINE_CODING",
         [] {
             CONTROL_REQUEST r = ClassRequest(0x21, 0x20, 0, 7);
             // 9600 is 0x2580 and goes out low byte first as 0x80, 0x25, 0, 0. The three
             // single-byte fields follow in the order of the structure.
             const YOX_CDC_LINE_CODING coding = {9600, 2, 1, 7};
             std::memcpy(r.Data, &coding, sizeof(coding));
             return r;
         },
         {0x21, 0x20, 0, CdcModem::kCommInterface, 7},
         {0x80, 0x25, 0, 0, 2, 1, 7}},
        {"SET_CONTROL_LINE_STATE",
         [] { return ClassRequest(0x21, 0x22, 3, 0); },
         {0x21, 0x22, 3, CdcModem::kCommInterface, 0},
         {}},
        {"SEND_BREAK on",
         [] { return ClassRequest(0x21, 0x23, 0xFFFF, 0); },
         {0x21, 0x23, 0xFFFF, CdcModem::kCommInterface, 0},
         {}},
        {"SEND_BREAK off",
         [] { return ClassRequest(0x21, 0x23, 0, 0); },
         {0x21, 0x23, 0, CdcModem::kCommInterface, 0},
         {}},
    };
    test::ForEachSeed([&](uint64_t seed) {
        UsbWorld w(seed, Modem());
        ASSERT_TRUE(w.plugged.Started());
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const size_t before = w.ControlCount();
            CONTROL_REQUEST request = c.build();
            EXPECT_EQ(Send(request).status, STATUS_SUCCESS);
            const auto controls = w.Controls();
            // Exactly one more transfer, which also makes sure that the last entry examined below
            // is the one from this case.
            ASSERT_EQ(controls.size(), before + 1);
            EXPECT_EQ(controls.back().setup, c.expected);
            if (!c.data.empty()) {
                EXPECT_EQ(controls.back().data, c.data);
            }
        }
    });
}

TEST(SetVendorMode, OnlyTheExactAcknowledgementSwitchesFramingOn) {
    // The fault cuts the answer short in transit, while the options change what the modem itself
    // says. Both kinds must leave the mode off.
    struct Case {
        const char* what;
        CdcModemOptions options;
        std::optional<Fault> fault;
        BOOLEAN vendor_mode;
    };
    CdcModemOptions wrong;
    // Four bytes, the length asked for, so a check of the length alone would accept this answer.
    wrong.framed_write_ack = {'Y', 'X', 'F', 'X'};
    CdcModemOptions stalls;
    stalls.answers_framed_write = false;
    const Case cases[] = {
        {"right", {}, std::nullopt, TRUE},
        {"short", {}, Fault{.kind = FaultKind::kShort, .bytes = 3}, FALSE},
        {"wrong text", wrong, std::nullopt, FALSE},
        {"stalled", stalls, std::nullopt, FALSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::ForEachSeed([&](uint64_t seed) {
            std::shared_ptr<CdcModem> modem = Modem(c.options);
            if (c.fault) {
                // Set before the world is built, because the framed-write request is sent during
                // the start and a later change would miss it.
                modem->Faults().OnRequest(kFramedWrite, *c.fault);
            }
            UsbWorld w(seed, modem);
            // Whatever the answer, the start goes on.
            ASSERT_TRUE(w.plugged.Started());
            EXPECT_EQ(UsbWorld::Port()->bVendorMode, c.vendor_mode);
            const auto framed = w.Requests(YOX_FRAMED_WRITE_REQTYPE, YOX_FRAMED_WRITE_REQUEST);
            // One request, even after a bad answer or a stall: the driver does not try again.
            ASSERT_EQ(framed.size(), 1u);
            EXPECT_EQ(framed[0].setup, (SetupPacket{0xC0, 0xFE, 0, 0, 4}));
        });
    }
}

TEST(SetVendorMode, AnAnswerThatIsNotTheAcknowledgementChangesNothing) {
    test::ForEachSeed([](uint64_t seed) {
        UsbWorld w(seed, Modem());
        ASSERT_TRUE(w.plugged.Started());
        PPORT_EXTENSION port = UsbWorld::Port();
        ASSERT_TRUE(port->bVendorMode);
        w.EditFaults([](devices::FaultPlan& f) {
            f.OnRequest(kFramedWrite, {.kind = FaultKind::kShort, .bytes = 3});
        });
        // The answer is one byte short, yet the call succeeds and the flag stays on. A bad answer
        // does not clear a mode already set; it merely fails to set it.
        EXPECT_EQ(SetVendorMode(UsbWorld::PortDevice()), STATUS_SUCCESS);
        EXPECT_TRUE(port->bVendorMode);
        // Without the detail capabilities nothing is asked.
        port->bMdlmDetailCaps = FALSE;
        // Counted after the first call, which did send a request. The second stops at the missing
        // capability flag and reports failure, so callers can tell "not asked" from "asked, but
        // not acknowledged".
        const size_t before = w.ControlCount();
        EXPECT_EQ(SetVendorMode(UsbWorld::PortDevice()), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(w.ControlCount(), before);
    });
}

}  // namespace
