// Modem status and wait-on-mask, through the application and the CDC modem's notifications.
#include <gtest/gtest.h>

#include "serial/modem_status.h"
#include "serial_world.hpp"
#include "tests/support/kernel_fixture.hpp"
#include "yoxser/device_protocol.h"
#include "yoxser/ioctl.h"

namespace {

using namespace yox;
using test::Answer;
using test::Model;
using test::SerialWorld;

constexpr uint16_t kCarrier = YOX_SERIAL_STATE_DCD;
constexpr uint16_t kDsr = YOX_SERIAL_STATE_DSR;

// Issued, and taken by the driver.
std::shared_ptr<sim::Request> StartWait(const sim::File& f) {
    auto wait = test::Start(f, {IOCTL_SERIAL_WAIT_ON_MASK, {}, sizeof(ULONG)});
    SerialWorld::Settle();
    return wait;
}

void SetMask(const sim::File& f, ULONG mask) {
    EXPECT_EQ(test::Set(f, IOCTL_SERIAL_SET_WAIT_MASK, mask).status, STATUS_SUCCESS);
}

ULONG ModemStatus(const sim::File& f) {
    Answer a = test::Query(f, IOCTL_SERIAL_GET_MODEMSTATUS, sizeof(ULONG));
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.information, sizeof(ULONG));
    return a.Ulong();
}

// The write path finishing its last request, as it reports it (it has not landed in the world
// yet): an event for the history only.
void WriteQueueEmptied() {
    UpdateModemStatus(SerialWorld::Port(), SERIAL_EV_TXEMPTY, SERIAL_EV_TXEMPTY, FALSE);
}

TEST(WaitOnMask, ALineChangeFromTheDeviceEndsAWaitOnDsrAndCts) {
    test::ForEachSeed([](uint64_t seed) {
        SerialWorld w(seed, Model::kModem);
        ASSERT_TRUE(w.plugged.Started());
        auto open = SerialWorld::Open();
        ASSERT_EQ(open.status, STATUS_SUCCESS);
        SetMask(open.file, SERIAL_EV_DSR | SERIAL_EV_CTS);
        auto wait = StartWait(open.file);
        EXPECT_FALSE(wait->Done());

        // Carrier alone: DSR drops, and CTS with it.
        w.DeviceLines(kCarrier);
        Answer a = test::Finish(wait);
        EXPECT_EQ(a.status, STATUS_SUCCESS);
        EXPECT_EQ(a.information, sizeof(ULONG));
        EXPECT_EQ(a.Ulong(), ULONG{SERIAL_EV_DSR | SERIAL_EV_CTS});
        // The register image answers the lines without the change bits.
        EXPECT_EQ(ModemStatus(open.file), ULONG{SERIAL_MSR_DCD});

        // DSR back: CTS mirrors it.
        wait = StartWait(open.file);
        w.DeviceLines(kCarrier | kDsr);
        a = test::Finish(wait);
        EXPECT_EQ(a.Ulong(), ULONG{SERIAL_EV_DSR | SERIAL_EV_CTS});
        EXPECT_EQ(ModemStatus(open.file), ULONG{SERIAL_MSR_DCD | SERIAL_MSR_DSR | SERIAL_MSR_CTS});
    });
}

TEST(WaitOnMask, AChangeOutsideTheMaskEndsNothingButShowsInTheModemStatus) {
    test::ForEachSeed([](uint64_t seed) {
        SerialWorld w(seed, Model::kModem);
        ASSERT_TRUE(w.plugged.Started());
        auto open = SerialWorld::Open();
        ASSERT_EQ(open.status, STATUS_SUCCESS);
        SetMask(open.file, SERIAL_EV_RING);
        auto wait = StartWait(open.file);
        w.DeviceLines(kCarrier);
        EXPECT_FALSE(wait->Done());
        EXPECT_EQ(ModemStatus(open.file), ULONG{SERIAL_MSR_DCD});
        w.DeviceLines(kCarrier | YOX_SERIAL_STATE_RI);
        Answer a = test::Finish(wait);
        EXPECT_EQ(a.Ulong(), ULONG{SERIAL_EV_RING});
        EXPECT_EQ(ModemStatus(open.file), ULONG{SERIAL_MSR_DCD | SERIAL_MSR_RI});
    });
}

TEST(WaitOnMask, FreshOpenReannouncesTheLines) {
    test::ForEachSeed([](uint64_t seed) {
        SerialWorld w(seed, Model::kModem);
        ASSERT_TRUE(w.plugged.Started());
        SerialWorld::Settle();  // the modem's lines at configuration: carrier and DSR
        {
            auto open = SerialWorld::Open();
            ASSERT_EQ(open.status, STATUS_SUCCESS);
            EXPECT_NE(SerialWorld::Port()->usDeviceFlags & DEVFLAG_STATUS_RESET, 0);
            // A query first: the lines, their change bits dropped.
            EXPECT_EQ(ModemStatus(open.file),
                      ULONG{SERIAL_MSR_CTS | SERIAL_MSR_DSR | SERIAL_MSR_DCD});
            EXPECT_EQ(SerialWorld::Port()->usDeviceFlags & DEVFLAG_STATUS_RESET, 0);
        }
        auto open = SerialWorld::Open();
        ASSERT_EQ(open.status, STATUS_SUCCESS);
        // A wait first: re-announced without completing anything, so the same lines reported
        // again are no change.
        SetMask(open.file, SERIAL_EV_DSR);
        auto wait = StartWait(open.file);
        EXPECT_FALSE(wait->Done());
        EXPECT_EQ(SerialWorld::Port()->usDeviceFlags & DEVFLAG_STATUS_RESET, 0);
        w.DeviceLines(kCarrier | kDsr);
        EXPECT_FALSE(wait->Done());
        w.DeviceLines(kCarrier);
        EXPECT_EQ(test::Finish(wait).Ulong(), ULONG{SERIAL_EV_DSR});
    });
}

TEST(WaitOnMask, HistoryWaitsForTheNextUpdateThatMayNotify) {
    test::ForEachSeed([](uint64_t seed) {
        SerialWorld w(seed, Model::kModem);
        ASSERT_TRUE(w.plugged.Started());
        auto open = SerialWorld::Open();
        ASSERT_EQ(open.status, STATUS_SUCCESS);
        ModemStatus(open.file);  // the fresh open's re-announcement is behind us
        SetMask(open.file, SERIAL_EV_TXEMPTY);
        // No wait pends: the event is kept.
        WriteQueueEmptied();
        EXPECT_NE(SerialWorld::Port()->usModemStatus & SERIAL_EV_TXEMPTY, 0);
        // A wait issued afterwards is not ended at once, but by the next update of any kind.
        auto wait = StartWait(open.file);
        EXPECT_FALSE(wait->Done());
        w.DeviceLines(kCarrier | kDsr);  // no line changed
        Answer a = test::Finish(wait);
        EXPECT_EQ(a.status, STATUS_SUCCESS);
        EXPECT_EQ(a.Ulong(), ULONG{SERIAL_EV_TXEMPTY});
        // Consumed: the lines stay, the history goes.
        EXPECT_EQ(SerialWorld::Port()->usModemStatus,
                  SERIAL_EV_CTS | SERIAL_EV_DSR | SERIAL_EV_RLSD);
    });
}

TEST(WaitOnMask, SetWaitMaskEndsThePendingWaitWithTheNewMaskAndTheHistory) {
    struct Case {
        const char* what;
        bool history;
        ULONG answer;
    };
    for (const Case& c : {Case{"history holds TXEMPTY", true, SERIAL_EV_TXEMPTY},
                          Case{"empty history", false, 0}}) {
        SCOPED_TRACE(c.what);
        test::ForEachSeed([&c](uint64_t seed) {
            SerialWorld w(seed, Model::kModem);
            ASSERT_TRUE(w.plugged.Started());
            auto open = SerialWorld::Open();
            ASSERT_EQ(open.status, STATUS_SUCCESS);
            ModemStatus(open.file);
            SetMask(open.file, SERIAL_EV_RXCHAR);
            if (c.history) {
                WriteQueueEmptied();
            }
            auto wait = StartWait(open.file);
            EXPECT_FALSE(wait->Done());
            SetMask(open.file, SERIAL_EV_TXEMPTY);
            Answer a = test::Finish(wait);
            EXPECT_EQ(a.status, STATUS_SUCCESS);
            EXPECT_EQ(a.information, sizeof(ULONG));
            EXPECT_EQ(a.Ulong(), c.answer);
            EXPECT_EQ(SerialWorld::Port()->usModemStatus & MODEM_STATUS_HISTORY, 0);
            Answer mask = test::Query(open.file, IOCTL_SERIAL_GET_WAIT_MASK, sizeof(ULONG));
            EXPECT_EQ(mask.Ulong(), ULONG{SERIAL_EV_TXEMPTY});
        });
    }
}

TEST(WaitOnMask, RefusesASecondWaitAndAWaitOnAnEmptyMask) {
    test::ForEachSeed([](uint64_t seed) {
        SerialWorld w(seed, Model::kModem);
        ASSERT_TRUE(w.plugged.Started());
        auto open = SerialWorld::Open();
        ASSERT_EQ(open.status, STATUS_SUCCESS);
        // A fresh port waits on everything.
        Answer mask = test::Query(open.file, IOCTL_SERIAL_GET_WAIT_MASK, sizeof(ULONG));
        EXPECT_EQ(mask.Ulong(), 0xFFFFu);
        auto first = StartWait(open.file);
        Answer second = test::Finish(StartWait(open.file));
        EXPECT_EQ(second.status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(second.information, 0u);
        SerialWorld::Settle();
        EXPECT_FALSE(first->Done());
        SetMask(open.file, 0);
        EXPECT_EQ(test::Finish(first).Ulong(), 0u);
        Answer empty = test::Finish(StartWait(open.file));
        EXPECT_EQ(empty.status, STATUS_INVALID_PARAMETER);
    });
}

TEST(WaitOnMask, EndsCancelledAtCloseAndAtCancelIo) {
    test::ForEachSeed([](uint64_t seed) {
        SerialWorld w(seed, Model::kModem);
        ASSERT_TRUE(w.plugged.Started());
        auto open = SerialWorld::Open();
        ASSERT_EQ(open.status, STATUS_SUCCESS);
        SetMask(open.file, SERIAL_EV_RING);
        auto wait = StartWait(open.file);
        EXPECT_TRUE(wait->Cancel());
        Answer a = test::Finish(wait);
        EXPECT_EQ(a.status, STATUS_CANCELLED);
        EXPECT_EQ(a.information, 0u);
        EXPECT_EQ(SerialWorld::Port()->pWaitOnMaskIrp, nullptr);

        wait = StartWait(open.file);
        open.file.Close();
        a = test::Finish(wait);
        EXPECT_EQ(a.status, STATUS_CANCELLED);
        EXPECT_EQ(a.information, 0u);
        EXPECT_EQ(SerialWorld::Port()->ulDispatchRefs, 0);
    });
}

// A wait still queued behind slower requests when the handle is closed reaches its handler
// after the cleanup: it ends at once instead of pending, so the close does not wait for ever.
TEST(WaitOnMask, AWaitQueuedBehindOtherRequestsAtCloseEndsCancelled) {
    test::ForEachSeed([](uint64_t seed) {
        for (ULONG code : {ULONG{IOCTL_SERIAL_WAIT_ON_MASK}, ULONG{IOCTL_ZUBRSER_WAIT_NOTIFY}}) {
            SerialWorld w(seed, Model::kModem);
            ASSERT_TRUE(w.plugged.Started());
            auto open = SerialWorld::Open();
            ASSERT_EQ(open.status, STATUS_SUCCESS);
            SetMask(open.file, SERIAL_EV_RING);
            const ULONG baud = 9600;
            const std::span<const uint8_t> rate(reinterpret_cast<const uint8_t*>(&baud),
                                                sizeof(baud));
            std::vector<std::shared_ptr<sim::Request>> before;
            for (int i = 0; i < 4; ++i) {
                before.push_back(open.file.StartDeviceControl(IOCTL_SERIAL_SET_BAUD_RATE, rate));
            }
            auto wait = open.file.StartDeviceControl(code, {}, sizeof(ULONG));
            open.file.Close();
            EXPECT_EQ(test::Finish(wait).status, STATUS_CANCELLED);
            for (auto& r : before) {
                EXPECT_TRUE(r->Done());
            }
            EXPECT_EQ(SerialWorld::Port()->pWaitOnMaskIrp, nullptr);
            EXPECT_EQ(SerialWorld::Port()->pNotifyIrp, nullptr);
        }
    });
}

// The request ends exactly once, by whichever side takes it first; the verifier catches a
// second completion or one with its cancel routine still set.
TEST(WaitOnMask, ACancelRacingTheCompletionEndsTheWaitOnce) {
    test::ForEachSeed(
        [](uint64_t seed) {
            SerialWorld w(seed, Model::kModem);
            ASSERT_TRUE(w.plugged.Started());
            auto open = SerialWorld::Open();
            ASSERT_EQ(open.status, STATUS_SUCCESS);
            ModemStatus(open.file);
            SetMask(open.file, SERIAL_EV_DSR);
            for (int round = 0; round < 4; ++round) {
                auto wait = StartWait(open.file);
                uint16_t lines = (round % 2 == 0) ? kCarrier : (kCarrier | kDsr);
                w.WithModem([&](devices::CdcModem& m) { m.Notify(lines, kernel::Now()); });
                wait->Cancel();
                Answer a = test::Finish(wait);
                if (a.status == STATUS_SUCCESS) {
                    EXPECT_EQ(a.Ulong(), ULONG{SERIAL_EV_DSR});
                    EXPECT_EQ(a.information, sizeof(ULONG));
                } else {
                    EXPECT_EQ(a.status, STATUS_CANCELLED);
                    EXPECT_EQ(a.information, 0u);
                }
                SerialWorld::Settle();
                EXPECT_EQ(SerialWorld::Port()->pWaitOnMaskIrp, nullptr);
            }
        },
        16);
}

// An update that finds the pending wait already taken by its cancel routine reports nothing, so
// it must consume nothing either: the events wait for the next request.
TEST(WaitOnMask, EventsMetByAWaitThatWasCancelledMeanwhileAreKept) {
    test::ForEachSeed(
        [](uint64_t seed) {
            SerialWorld w(seed, Model::kModem);
            ASSERT_TRUE(w.plugged.Started());
            auto open = SerialWorld::Open();
            ASSERT_EQ(open.status, STATUS_SUCCESS);
            ModemStatus(open.file);
            SetMask(open.file, SERIAL_EV_TXEMPTY);
            for (int round = 0; round < 4; ++round) {
                WriteQueueEmptied();
                auto wait = StartWait(open.file);
                // Any update may now end the wait; this one changes no line.
                w.WithModem([](devices::CdcModem& m) { m.Notify(kCarrier | kDsr, kernel::Now()); });
                wait->Cancel();
                Answer a = test::Finish(wait);
                SerialWorld::Settle();
                if (a.status == STATUS_SUCCESS) {
                    EXPECT_EQ(a.Ulong(), ULONG{SERIAL_EV_TXEMPTY});
                } else {
                    EXPECT_EQ(a.status, STATUS_CANCELLED);
                    EXPECT_NE(SerialWorld::Port()->usModemStatus & SERIAL_EV_TXEMPTY, 0);
                }
            }
        },
        32);
}

// Cancelled at once: while queued, while its handler runs, or once it pends. A cancel that
// comes before the cancel routine is in place must not leave the wait without an end.
TEST(WaitOnMask, ACancelAtAnyMomentOfItsIssueEndsIt) {
    test::ForEachSeed(
        [](uint64_t seed) {
            SerialWorld w(seed, Model::kModem);
            ASSERT_TRUE(w.plugged.Started());
            auto open = SerialWorld::Open();
            ASSERT_EQ(open.status, STATUS_SUCCESS);
            SetMask(open.file, SERIAL_EV_RING);
            for (int round = 0; round < 4; ++round) {
                auto wait = test::Start(open.file, {IOCTL_SERIAL_WAIT_ON_MASK, {}, sizeof(ULONG)});
                for (int i = 0; i < round; ++i) {
                    kernel::Sleep(0);
                }
                wait->Cancel();
                Answer a = test::Finish(wait);
                EXPECT_EQ(a.status, STATUS_CANCELLED);
                EXPECT_EQ(a.information, 0u);
            }
            SerialWorld::Settle();
            EXPECT_EQ(SerialWorld::Port()->pWaitOnMaskIrp, nullptr);
        },
        16);
}

TEST(WaitOnMask, StoppingTheDeviceEndsTheWaitWithADsrChange) {
    test::ForEachSeed([](uint64_t seed) {
        SerialWorld w(seed, Model::kModem);
        ASSERT_TRUE(w.plugged.Started());
        auto open = SerialWorld::Open();
        ASSERT_EQ(open.status, STATUS_SUCCESS);
        SetMask(open.file, SERIAL_EV_RXCHAR);
        auto wait = StartWait(open.file);
        EXPECT_FALSE(wait->Done());
        EXPECT_TRUE(w.machine.Pnp().StopAndRestart(*w.plugged.node).succeeded);
        Answer a = test::Finish(wait);
        EXPECT_EQ(a.status, STATUS_SUCCESS);
        EXPECT_NE(a.Ulong() & SERIAL_EV_DSR, 0u);
        // The mask keeps DSR.
        Answer mask = test::Query(open.file, IOCTL_SERIAL_GET_WAIT_MASK, sizeof(ULONG));
        EXPECT_EQ(mask.Ulong(), ULONG{SERIAL_EV_RXCHAR | SERIAL_EV_DSR});
    });
}

TEST(WaitNotify, StaysPendingThroughTrafficAndEndsCancelledAtClose) {
    test::ForEachSeed([](uint64_t seed) {
        SerialWorld w(seed, Model::kModem);
        ASSERT_TRUE(w.plugged.Started());
        auto open = SerialWorld::Open();
        ASSERT_EQ(open.status, STATUS_SUCCESS);
        auto notify = test::Start(open.file, {IOCTL_ZUBRSER_WAIT_NOTIFY, {}, sizeof(ULONG)});
        SerialWorld::Settle();
        EXPECT_FALSE(notify->Done());

        // A second one is refused with the answer 2, which an error status does not carry
        // back to the caller's buffer.
        Answer second = test::Send(open.file, {IOCTL_ZUBRSER_WAIT_NOTIFY, {}, sizeof(ULONG)});
        EXPECT_EQ(second.status, STATUS_UNSUCCESSFUL);
        EXPECT_EQ(second.information, sizeof(ULONG));

        SetMask(open.file, SERIAL_EV_DSR);
        auto wait = StartWait(open.file);
        w.DeviceLines(kCarrier);
        EXPECT_EQ(test::Finish(wait).status, STATUS_SUCCESS);
        w.DeviceLines(kCarrier | kDsr);
        EXPECT_EQ(test::Plain(open.file, IOCTL_SERIAL_SET_DTR).status, STATUS_SUCCESS);
        EXPECT_EQ(test::Set(open.file, IOCTL_SERIAL_PURGE, ULONG{SERIAL_PURGE_RXCLEAR}).status,
                  STATUS_SUCCESS);
        ModemStatus(open.file);
        SerialWorld::Settle(kernel::kSecond);
        EXPECT_FALSE(notify->Done());

        open.file.Close();
        Answer a = test::Finish(notify);
        EXPECT_EQ(a.status, STATUS_CANCELLED);
        EXPECT_EQ(a.information, 0u);
        EXPECT_EQ(SerialWorld::Port()->pNotifyIrp, nullptr);
    });
}

TEST(WaitNotify, EndsCancelledWhenItsIssuerCancelsIt) {
    test::ForEachSeed([](uint64_t seed) {
        SerialWorld w(seed, Model::kDiag);
        ASSERT_TRUE(w.plugged.Started());
        auto open = SerialWorld::Open();
        ASSERT_EQ(open.status, STATUS_SUCCESS);
        auto notify = test::Start(open.file, {IOCTL_ZUBRSER_WAIT_NOTIFY, {}, sizeof(ULONG)});
        SerialWorld::Settle();
        EXPECT_TRUE(notify->Cancel());
        EXPECT_EQ(test::Finish(notify).status, STATUS_CANCELLED);
        // The slot is free again.
        notify = test::Start(open.file, {IOCTL_ZUBRSER_WAIT_NOTIFY, {}, sizeof(ULONG)});
        SerialWorld::Settle();
        EXPECT_FALSE(notify->Done());
        open.file.Close();
        EXPECT_EQ(test::Finish(notify).status, STATUS_CANCELLED);
    });
}

}  // namespace
