// Faults from the plan, applied by the device to the submissions they hit.
#include <gtest/gtest.h>

#include <memory>

#include "sim/devices/cdc_modem.hpp"
#include "sim/devices/loopback_side.hpp"
#include "tests/devices/bus_driving.hpp"
#include "yoxser/device_protocol.h"

namespace yox::devices {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::kMs;

constexpr uint8_t kIn = CdcModem::kBulkInEndpoint;
constexpr uint8_t kOut = CdcModem::kBulkOutEndpoint;

class Faults : public ::testing::Test {
  protected:
    Faults() { testing::Configure(modem); }
    // Ten bytes waiting on bulk-in.
    void Preload() { testing::Out(modem, kOut, Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}); }
    CdcModem modem;
};

struct PipeCase {
    const char* name;
    bool in;
    Fault fault;
    bool done;
    Outcome outcome;
    size_t moved;
    bool halted = false;
    bool connected = true;
};

void PrintTo(const PipeCase& c, std::ostream* os) {
    *os << c.name;
}

class PipeFaults : public Faults, public ::testing::WithParamInterface<PipeCase> {};

TEST_P(PipeFaults, StrikeAsPlanned) {
    const PipeCase& c = GetParam();
    if (c.in) {
        Preload();
    }
    modem.Faults().OnPipe(c.in ? kIn : kOut, c.fault);
    const testing::Transfer t =
        c.in ? testing::In(modem, kIn, 64) : testing::Out(modem, kOut, Bytes(10, 0x55));
    EXPECT_EQ(t.done, c.done);
    EXPECT_EQ(t.moved, c.moved);
    if (c.done) {
        EXPECT_EQ(t.outcome, c.outcome) << OutcomeName(t.outcome);
    }
    EXPECT_EQ(modem.Halted(c.in ? kIn : kOut), c.halted);
    EXPECT_EQ(modem.Connected(), c.connected);
    const TransferEntry& entry = modem.Traffic().transfers.back();
    EXPECT_EQ(entry.end, c.done ? TransferEnd::kCompleted : TransferEnd::kPending);
    EXPECT_EQ(entry.data.size(), c.moved);
}

INSTANTIATE_TEST_SUITE_P(
    Bulk, PipeFaults,
    ::testing::Values(
        PipeCase{"NoAnswerIn", true, {.kind = FaultKind::kNoAnswer}, false, Outcome::kOk, 0},
        PipeCase{"NoAnswerOut", false, {.kind = FaultKind::kNoAnswer}, false, Outcome::kOk, 0},
        PipeCase{"StallIn", true, {.kind = FaultKind::kStall}, true, Outcome::kStall, 0, true},
        PipeCase{"StallOutAfterBytes",
                 false,
                 {.kind = FaultKind::kStall, .bytes = 4},
                 true,
                 Outcome::kStall,
                 4,
                 true},
        PipeCase{"DataErrorOutAfterBytes",
                 false,
                 {.kind = FaultKind::kDataError, .bytes = 4},
                 true,
                 Outcome::kDataError,
                 4},
        PipeCase{
            "DataErrorIn", true, {.kind = FaultKind::kDataError}, true, Outcome::kDataError, 0},
        PipeCase{"NotConnectedIn",
                 true,
                 {.kind = FaultKind::kNotConnected},
                 true,
                 Outcome::kNotConnected,
                 0},
        PipeCase{"NotReadyOut", false, {.kind = FaultKind::kNotReady}, true, Outcome::kNotReady, 0},
        PipeCase{"ShortIn", true, {.kind = FaultKind::kShort, .bytes = 3}, true, Outcome::kOk, 3},
        PipeCase{"ShortOut", false, {.kind = FaultKind::kShort, .bytes = 3}, true, Outcome::kOk, 3},
        PipeCase{"ZeroLengthIn", true, {.kind = FaultKind::kZeroLength}, true, Outcome::kOk, 0},
        PipeCase{"ZeroLengthOut", false, {.kind = FaultKind::kZeroLength}, true, Outcome::kOk, 0},
        PipeCase{"UnplugDuringWrite",
                 false,
                 {.kind = FaultKind::kUnplug, .bytes = 4},
                 true,
                 Outcome::kNotConnected,
                 4,
                 false,
                 false},
        PipeCase{"UnplugDuringRead",
                 true,
                 {.kind = FaultKind::kUnplug, .bytes = 6},
                 true,
                 Outcome::kNotConnected,
                 6,
                 false,
                 false}),
    [](const auto& info) { return info.param.name; });

TEST_F(Faults, ZeroLengthReadLeavesTheDataForTheNext) {
    Preload();
    modem.Faults().OnPipe(kIn, {.kind = FaultKind::kZeroLength});
    EXPECT_EQ(testing::In(modem, kIn, 64).moved, 0u);
    EXPECT_EQ(testing::In(modem, kIn, 64).moved, 10u);
}

TEST_F(Faults, DelayHoldsTheTransferUntilItsDeadline) {
    Preload();
    modem.Faults().OnPipe(kIn, {.kind = FaultKind::kDelay, .delay = 5 * kMs});
    testing::Transfer t = testing::StartIn(modem, kIn, 64, 1 * kMs);
    t.Run(1 * kMs);
    EXPECT_FALSE(t.done);
    EXPECT_EQ(modem.NextDeadline(), 6 * kMs);
    int kicks = 0;
    modem.SetWakeCallback([&] { ++kicks; });
    modem.Advance(6 * kMs);
    EXPECT_GT(kicks, 0);
    t.Run(6 * kMs);
    EXPECT_TRUE(t.done);
    EXPECT_EQ(t.moved, 10u);
}

TEST_F(Faults, StalledEndpointStaysHaltedUntilClearFeature) {
    modem.Faults().OnPipe(kOut, {.kind = FaultKind::kStall});
    EXPECT_EQ(testing::Out(modem, kOut, {1}).outcome, Outcome::kStall);
    EXPECT_EQ(testing::Out(modem, kOut, {2}).outcome, Outcome::kStall);
    EXPECT_EQ(testing::ControlIn(modem, {0x82, usb::kGetStatus, 0, kOut, 2}).data, (Bytes{1, 0}));
    EXPECT_EQ(modem.Control(usb::ClearEndpointHalt(kOut), {}, 0).outcome, Outcome::kOk);
    EXPECT_EQ(testing::Out(modem, kOut, {3}).outcome, Outcome::kOk);
    EXPECT_EQ(modem.Traffic().host_data, (Bytes{3}));
}

// A transient stall: the endpoint halts, answers the next two transfers with STALL, and then
// clears the halt itself; the next stall of the plan would halt it again.
TEST_F(Faults, TransientStallClearsItselfAfterItsTransfers) {
    modem.Faults().OnPipe(kOut, {.kind = FaultKind::kStall, .clears_after = 2});
    EXPECT_EQ(testing::Out(modem, kOut, {1}).outcome, Outcome::kStall);
    EXPECT_TRUE(modem.Halted(kOut));
    EXPECT_EQ(testing::Out(modem, kOut, {2}).outcome, Outcome::kStall);
    EXPECT_EQ(testing::Out(modem, kOut, {3}).outcome, Outcome::kStall);
    EXPECT_FALSE(modem.Halted(kOut));
    EXPECT_EQ(testing::Out(modem, kOut, {4}).outcome, Outcome::kOk);
    EXPECT_EQ(modem.Traffic().host_data, (Bytes{4}));
    EXPECT_TRUE(modem.Traffic().pipe_actions.empty());  // nobody cleared it
}

TEST_F(Faults, OnlyTheNthSubmissionIsRefused) {
    modem.Faults().OnPipe(kOut, {.kind = FaultKind::kRefuse, .outcome = Outcome::kNotReady}, 2);
    EXPECT_FALSE(testing::StartOut(modem, kOut, {1}).submission.refused);
    const Submission second = modem.Submit(kOut, 1, 0);
    EXPECT_TRUE(second.refused);
    EXPECT_EQ(second.outcome, Outcome::kNotReady);
    EXPECT_EQ(modem.Traffic().transfers.back().end, TransferEnd::kRefused);
    EXPECT_FALSE(modem.Submit(kOut, 1, 0).refused);
}

TEST_F(Faults, CountZeroHitsEveryOneFromFirst) {
    modem.Faults().OnPipe(kOut, {.kind = FaultKind::kDataError}, 2, 0);
    EXPECT_EQ(testing::Out(modem, kOut, {1}).outcome, Outcome::kOk);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(testing::Out(modem, kOut, {1}).outcome, Outcome::kDataError);
    }
}

TEST_F(Faults, UnpluggedDeviceRefusesEverything) {
    testing::Transfer pending = testing::StartIn(modem, kIn, 64);
    modem.Unplug(0);
    pending.Run(0);
    EXPECT_TRUE(pending.done);
    EXPECT_EQ(pending.outcome, Outcome::kNotConnected);
    EXPECT_TRUE(modem.Submit(kOut, 1, 0).refused);
    const ControlResult control = testing::Configure(modem);
    EXPECT_TRUE(control.refused);
    EXPECT_EQ(control.outcome, Outcome::kNotConnected);
}

// Control requests.

const SetupPacket kSetLines = {YOX_CDC_REQTYPE_OUT, YOX_CDC_SET_CONTROL_LINE_STATE, 1,
                               CdcModem::kCommInterface, 0};
const RequestMatch kSetLinesMatch = {YOX_CDC_REQTYPE_OUT, YOX_CDC_SET_CONTROL_LINE_STATE};

TEST_F(Faults, UnansweredRequestIsNotCarriedOutAndCanBeCancelled) {
    modem.Faults().OnRequest(kSetLinesMatch, {.kind = FaultKind::kNoAnswer});
    const ControlResult r = modem.Control(kSetLines, {}, 0);
    EXPECT_FALSE(r.refused);
    EXPECT_EQ(r.ready_at, kNever);
    EXPECT_FALSE(modem.Dtr());
    EXPECT_EQ(modem.Traffic().controls.back().end, TransferEnd::kPending);
    modem.Cancel(r.id, 2000 * kMs);
    EXPECT_EQ(modem.Traffic().controls.back().end, TransferEnd::kCancelled);
}

TEST_F(Faults, ControlOutcomesAsPlanned) {
    struct Case {
        Fault fault;
        Outcome outcome;
        bool refused;
        bool carried_out;
        Time ready_at;
    };
    const Case cases[] = {
        {{.kind = FaultKind::kDelay, .delay = 3 * kMs}, Outcome::kOk, false, true, 3 * kMs},
        {{.kind = FaultKind::kStall}, Outcome::kStall, false, false, 0},
        {{.kind = FaultKind::kDataError, .delay = kMs}, Outcome::kDataError, false, false, kMs},
        {{.kind = FaultKind::kNotConnected}, Outcome::kNotConnected, false, false, 0},
        {{.kind = FaultKind::kRefuse, .outcome = Outcome::kNotReady},
         Outcome::kNotReady,
         true,
         false,
         0},
    };
    for (const Case& c : cases) {
        CdcModem fresh;
        testing::Configure(fresh);
        fresh.Faults().OnRequest(kSetLinesMatch, c.fault);
        const ControlResult r = fresh.Control(kSetLines, {}, 0);
        EXPECT_EQ(r.outcome, c.outcome) << OutcomeName(c.outcome);
        EXPECT_EQ(r.refused, c.refused) << OutcomeName(c.outcome);
        EXPECT_EQ(r.ready_at, c.ready_at) << OutcomeName(c.outcome);
        EXPECT_EQ(fresh.Dtr(), c.carried_out) << OutcomeName(c.outcome);
    }
}

TEST_F(Faults, RequestMatchNarrowsByValue) {
    // Only the configuration descriptor read fails; the device descriptor still comes.
    modem.Faults().OnRequest(
        {.bmRequestType = 0x80, .bRequest = usb::kGetDescriptor, .wValue = 0x0200},
        {.kind = FaultKind::kDataError}, 1, 0);
    EXPECT_EQ(testing::ControlIn(modem, usb::GetDescriptor(usb::kDescriptorDevice, 0, 0, 18))
                  .result.outcome,
              Outcome::kOk);
    EXPECT_EQ(testing::ControlIn(modem, usb::GetDescriptor(usb::kDescriptorConfiguration, 0, 0, 9))
                  .result.outcome,
              Outcome::kDataError);
}

TEST_F(Faults, ShortAnswerToAClassRequest) {
    modem.Faults().OnRequest({YOX_CDC_REQTYPE_IN, YOX_CDC_GET_LINE_CODING},
                             {.kind = FaultKind::kShort, .bytes = 5});
    const auto reply = testing::ControlIn(
        modem, {YOX_CDC_REQTYPE_IN, YOX_CDC_GET_LINE_CODING, 0, CdcModem::kCommInterface, 7});
    EXPECT_EQ(reply.result.outcome, Outcome::kOk);
    EXPECT_EQ(reply.data.size(), 5u);
}

}  // namespace
}  // namespace yox::devices
