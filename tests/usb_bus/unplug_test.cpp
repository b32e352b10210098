// Unplugging: what is pending ends with the device-gone status, what comes later is refused at
// once, and the PnP manager is told; it removes the stack and has the PDO deleted.
#include <gtest/gtest.h>

#include <vector>

#include "bus_harness.hpp"
#include "pool_memory.hpp"

namespace {

using namespace yox;
using test::BusHarness;
using test::PoolBuffer;

constexpr USHORT kTransferUrb = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
constexpr USHORT kVendorUrb = sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);

// A bulk-in transfer and a vendor request the device never answers, both pending at the PDO.
struct PendingAtPdo {
    PendingAtPdo(BusHarness& h, const test::Pipes& p, PoolBuffer& data)
        : in(test::AllocateOwnRequest(h.lower(), kTransferUrb)),
          control(test::AllocateOwnRequest(h.lower(), kVendorUrb)) {
        h.bus->EditFaults(h.pdo, [](devices::FaultPlan& f) {
            f.OnRequest({0xC0, 0x40}, {.kind = devices::FaultKind::kNoAnswer});
        });
        test::BuildTransfer(in->urb, p.bulk_in.PipeHandle, data.bytes, 64,
                            USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
        UsbBuildVendorRequest(control->urb, URB_FUNCTION_VENDOR_DEVICE, kVendorUrb,
                              USBD_TRANSFER_DIRECTION_IN, 0, 0x40, 0, 0, data.bytes, nullptr, 8,
                              nullptr);
        test::StartOwnRequest(in, h.lower());
        test::StartOwnRequest(control, h.lower());
        kernel::Sleep(kernel::kSecond);
    }
    ~PendingAtPdo() {
        test::FreeOwnRequest(in);
        test::FreeOwnRequest(control);
    }
    PendingAtPdo(const PendingAtPdo&) = delete;
    PendingAtPdo& operator=(const PendingAtPdo&) = delete;

    test::OwnRequest* in;
    test::OwnRequest* control;
};

TEST(UsbUnplug, PendingUrbsEndWithTheDeviceGoneAndTheStackIsRemoved) {
    for (usb::Timing timing : {usb::Timing::kInstant, usb::Timing::kFrames}) {
        test::ForEachSeed([&](uint64_t seed) {
            BusHarness h(seed, timing);
            const test::Pipes p = h.Configure();
            PoolBuffer data(64);
            const PendingAtPdo pending(h, p, data);
            test::OwnRequest* in = pending.in;
            test::OwnRequest* control = pending.control;

            // A driver still sending as the surprise removal passes is refused at once.
            test::PoolUrb late(kTransferUrb);
            test::BuildTransfer(late.urb, p.bulk_in.PipeHandle, data.bytes, 64,
                                USBD_TRANSFER_DIRECTION_IN);
            test::UrbReturn late_result;
            h.function().surprise_urb = late.urb;
            h.function().surprise_result = &late_result;

            const sim::PnpOutcome out = h.bus->Unplug(h.pdo);
            for (test::OwnRequest* r : {in, control}) {
                EXPECT_TRUE(KeReadStateEvent(&r->done) != 0);  // before the PnP manager was told
                EXPECT_EQ(r->result.status, STATUS_DEVICE_NOT_CONNECTED);
                EXPECT_EQ(r->urb->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
            }
            EXPECT_EQ(out.Minors(),
                      (std::vector<UCHAR>{IRP_MN_SURPRISE_REMOVAL, IRP_MN_REMOVE_DEVICE}));
            EXPECT_EQ(h.node->state, sim::DeviceState::kDeleted);
            EXPECT_TRUE(h.bus->Children().empty());
            EXPECT_EQ(late_result.returned, STATUS_DEVICE_NOT_CONNECTED);
            EXPECT_TRUE(late_result.during_call);
            EXPECT_EQ(late->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
        });
    }
}

// A remove while URBs are still pending at the PDO (its device still there): the bus ends them
// before the remove completes, cancelled, and refuses what comes after.
TEST(UsbUnplug, ARemoveEndsTheUrbsStillPendingAtThePdo) {
    for (usb::Timing timing : {usb::Timing::kInstant, usb::Timing::kFrames}) {
        test::ForEachSeed([&](uint64_t seed) {
            BusHarness h(seed, timing);
            const test::Pipes p = h.Configure();
            PDEVICE_OBJECT pdo = h.lower();
            PoolBuffer data(64);
            const PendingAtPdo pending(h, p, data);
            test::OwnRequest* in = pending.in;
            test::OwnRequest* control = pending.control;

            EXPECT_TRUE(h.machine.Pnp().Remove(*h.node).succeeded);
            for (test::OwnRequest* r : {in, control}) {
                EXPECT_TRUE(KeReadStateEvent(&r->done) != 0);  // before the remove completed
                EXPECT_EQ(r->result.status, STATUS_CANCELLED);
                EXPECT_EQ(r->urb->UrbHeader.Status, USBD_STATUS_CANCELED);
            }
            EXPECT_TRUE(h.bus->IsPresent(pdo));
            test::PoolUrb late(kTransferUrb);
            test::BuildTransfer(late.urb, p.bulk_in.PipeHandle, data.bytes, 64,
                                USBD_TRANSFER_DIRECTION_IN);
            EXPECT_EQ(test::SubmitUrb(pdo, late.urb).returned, STATUS_DEVICE_NOT_CONNECTED);
        });
    }
}

// A device whose stack was removed while it was there keeps its PDO; when it leaves, the PnP
// manager sends the last remove and the PDO goes.
TEST(UsbUnplug, ARemovedDeviceKeepsItsPdoUntilItLeaves) {
    test::ForEachSeed([](uint64_t seed) {
        BusHarness h(seed);
        EXPECT_TRUE(h.machine.Pnp().Remove(*h.node).succeeded);
        EXPECT_TRUE(h.bus->IsPresent(h.pdo));
        EXPECT_EQ(h.bus->Children(), std::vector<PDEVICE_OBJECT>{h.pdo});
        EXPECT_EQ(h.bus->Unplug(h.pdo).Minors(), std::vector<UCHAR>{IRP_MN_REMOVE_DEVICE});
        EXPECT_FALSE(h.bus->IsPresent(h.pdo));
        EXPECT_TRUE(h.bus->Children().empty());
    });
}

}  // namespace
