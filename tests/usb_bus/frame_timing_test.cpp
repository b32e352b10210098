// Frame timing in virtual time: packets per frame at each speed, a transfer starting at the
// frame after its submission and seen at the end of its last frame, interrupt polling, bus
// sharing, and a host controller that sleeps when nothing can move.
#include <gtest/gtest.h>

#include <vector>

#include "bus_harness.hpp"
#include "pool_memory.hpp"

namespace {

using namespace yox;
using test::BusHarness;
using test::OwnRequest;
using test::PoolBuffer;
using test::TestDevice;

constexpr USHORT kTransferUrb = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
constexpr ULONG kInFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
constexpr int64_t kFrame = 10'000;      // 1 ms
constexpr int64_t kMicroframe = 1'250;  // 125 us

struct Started {
    Started(BusHarness& h, USBD_PIPE_HANDLE pipe, ULONG length, ULONG flags)
        : buffer(length), request(test::AllocateOwnRequest(h.lower(), kTransferUrb)) {
        test::BuildTransfer(request->urb, pipe, buffer.bytes, length, flags);
        at = kernel::Now();
        test::StartOwnRequest(request, h.lower());
    }
    ~Started() { test::FreeOwnRequest(request); }
    int64_t Finished() const {
        test::WaitOwnRequest(request);
        EXPECT_EQ(request->result.status, STATUS_SUCCESS);
        return request->result.at;
    }

    PoolBuffer buffer;
    OwnRequest* request;
    int64_t at = 0;
};

// The frame after the one the transfer was submitted in.
int64_t FirstFrame(int64_t submitted, int64_t frame) {
    return submitted / frame + 1;
}

TEST(UsbFrames, A64KTransferTakesItsPacketsOverFramesAtEachSpeed) {
    struct Case {
        devices::Speed speed;
        int64_t frame;
        int64_t frames;  // ceil(65536 / packet / packets per frame)
    };
    const Case cases[] = {
        {devices::Speed::kFull, kFrame, (65536 / 64 + 18) / 19},
        {devices::Speed::kHigh, kMicroframe, (65536 / 512 + 12) / 13},
    };
    for (const Case& c : cases) {
        test::ForEachSeed([&](uint64_t seed) {
            BusHarness h(seed, usb::Timing::kFrames, {.speed = c.speed});
            const test::Pipes p = h.Configure();
            const Started out(h, p.bulk_out.PipeHandle, 65536, 0);
            EXPECT_EQ(out.Finished(), (FirstFrame(out.at, c.frame) + c.frames) * c.frame);
            EXPECT_EQ(out.request->urb->UrbBulkOrInterruptTransfer.TransferBufferLength, 65536u);
        });
    }
}

TEST(UsbFrames, InstantTimingTakesNoTime) {
    test::ForEachSeed([](uint64_t seed) {
        BusHarness h(seed, usb::Timing::kInstant);
        const test::Pipes p = h.Configure();
        const Started out(h, p.bulk_out.PipeHandle, 65536, 0);
        EXPECT_EQ(out.Finished(), out.at);
    });
}

// Setup, one data packet and status go in the frame after the request.
TEST(UsbFrames, AControlRequestEndsWithTheFrameAfterIt) {
    test::ForEachSeed([](uint64_t seed) {
        BusHarness h(seed, usb::Timing::kFrames);
        PoolBuffer data(18);
        OwnRequest* request =
            test::AllocateOwnRequest(h.lower(), sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
        UsbBuildGetDescriptorRequest(request->urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                     USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, data.bytes, nullptr, 18,
                                     nullptr);
        const int64_t at = kernel::Now();
        test::StartOwnRequest(request, h.lower());
        test::WaitOwnRequest(request);
        EXPECT_EQ(request->result.status, STATUS_SUCCESS);
        EXPECT_EQ(request->result.at, (FirstFrame(at, kFrame) + 1) * kFrame);
        test::FreeOwnRequest(request);
    });
}

// Polled every 8 frames (bInterval 8 at full speed, 2^(4-1) microframes at high speed): data
// the device has from frame 20.5 on is taken at the first polled frame after it.
TEST(UsbFrames, InterruptPipesArePolledAtTheirInterval) {
    struct Case {
        devices::Speed speed;
        uint8_t interval;
        int64_t frame;
    };
    const Case cases[] = {
        {devices::Speed::kFull, 8, kFrame},
        {devices::Speed::kHigh, 4, kMicroframe},
    };
    for (const Case& c : cases) {
        test::ForEachSeed([&](uint64_t seed) {
            BusHarness h(seed, usb::Timing::kFrames,
                         {.speed = c.speed, .interrupt_interval = c.interval});
            const test::Pipes p = h.Configure();
            const int64_t base = (kernel::Now() / (8 * c.frame) + 2) * 8;  // a polled frame ahead
            const int64_t arrival = (base + 20) * c.frame + c.frame / 2;
            // The device holds its data back until then; no virtual time passes before the poll.
            h.bus->EditFaults(h.pdo, [&](devices::FaultPlan& f) {
                f.OnPipe(TestDevice::kInterruptIn,
                         {.kind = devices::FaultKind::kDelay, .delay = arrival - kernel::Now()});
            });
            h.QueueIn(TestDevice::kInterruptIn, {1, 2, 3});
            const Started poll(h, p.interrupt_in.PipeHandle, 16, USBD_SHORT_TRANSFER_OK);
            EXPECT_EQ(poll.Finished(), (base + 24 + 1) * c.frame);
        });
    }
}

// Two bulk pipes share each frame's 19 packets: 2048 packets in all take 108 frames.
TEST(UsbFrames, BulkPipesShareTheFrame) {
    test::ForEachSeed([](uint64_t seed) {
        BusHarness h(seed, usb::Timing::kFrames);
        const test::Pipes p = h.Configure();
        h.QueueIn(TestDevice::kBulkIn, std::vector<uint8_t>(65536, 3));
        const Started in(h, p.bulk_in.PipeHandle, 65536, kInFlags);
        const Started out(h, p.bulk_out.PipeHandle, 65536, 0);
        ASSERT_EQ(FirstFrame(in.at, kFrame), FirstFrame(out.at, kFrame));
        const int64_t first = FirstFrame(in.at, kFrame);
        const int64_t last = std::max(in.Finished(), out.Finished());
        const int64_t earlier = std::min(in.Finished(), out.Finished());
        EXPECT_EQ(last, (first + (2048 + 18) / 19) * kFrame);
        EXPECT_GE(earlier, last - kFrame);
    });
}

// A transfer the device cannot serve does not keep the host controller polling every frame:
// ten seconds pass in a handful of scheduler switches.
TEST(UsbFrames, TheHostControllerSleepsWhileNothingCanMove) {
    test::ForEachSeed([](uint64_t seed) {
        BusHarness h(seed, usb::Timing::kFrames);
        const test::Pipes p = h.Configure();
        Started in(h, p.bulk_in.PipeHandle, 64, kInFlags);
        kernel::Sleep(10 * kernel::kMillisecond);
        const uint64_t before = kernel::SwitchCount();
        kernel::Sleep(10 * kernel::kSecond);
        EXPECT_LT(kernel::SwitchCount() - before, 20u);
        h.QueueIn(TestDevice::kBulkIn, {9});
        in.Finished();
    });
}

}  // namespace

namespace {

// A device may declare a bulk packet of 0 bytes (or only the multiplier bits): the bus model
// carries a byte a packet there rather than dividing by it, so the transfer still ends.
TEST(UsbFrames, APipeDeclaringNoPacketRoomStillMovesItsTransfer) {
    for (uint16_t declared : {uint16_t{0}, uint16_t{0x1800}}) {
        test::ForEachSeed([&](uint64_t seed) {
            auto model = std::make_shared<devices::BuiltDevice>(
                devices::DescriptorBuilder()
                    .Add(devices::ConfigurationBuilder(1)
                             .Interface(0, 0xFF)
                             .BulkIn(TestDevice::kBulkIn & 0x7F, 64)
                             .BulkOut(TestDevice::kBulkOut, declared))
                    .Build());
            BusHarness h(seed, usb::Timing::kFrames, model);
            const test::Pipes p = h.Configure();
            const Started out(h, p.bulk_out.PipeHandle, 100, 0);
            EXPECT_GT(out.Finished(), out.at);
            EXPECT_EQ(out.request->urb->UrbBulkOrInterruptTransfer.TransferBufferLength, 100u);
        });
    }
}

}  // namespace
