// Each device of the bus has a lock of its own: while one device's lock is held (a long call
// into its model, as WithDevice makes), another device's URBs are accepted and completed. With
// one lock for the whole bus the submission below would spin until the guard gives up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "bus_harness.hpp"
#include "pool_memory.hpp"
#include "yox/kernel/kernel.hpp"

namespace {

using namespace yox;
using test::BusHarness;
using test::TestDevice;

constexpr USHORT kTransferUrb = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
// Real time: a limit against a hang, far beyond what the step needs on a loaded machine.
constexpr auto kGuard = std::chrono::seconds(30);

TEST(UsbDeviceLocking, AnotherDevicesUrbsGoWhileOneDevicesLockIsHeld) {
    kernel::Options options;
    options.mode = kernel::Mode::kFree;
    test::ForEachSeed(
        [&](uint64_t seed) {
            options.seed = seed;
            for (usb::Timing timing : {usb::Timing::kInstant, usb::Timing::kFrames}) {
                BusHarness h(options, timing, std::make_shared<TestDevice>());
                h.Configure();
                PDEVICE_OBJECT other = h.PlugAnother(std::make_shared<TestDevice>());
                const test::Pipes p = h.Configure(64 * 1024, other);

                std::atomic<bool> held{false};
                std::atomic<bool> released{false};
                std::atomic<bool> other_done{false};
                PKTHREAD holder = kernel::StartThread("holder", [&] {
                    h.bus->WithDevice(h.pdo, [&](devices::UsbDevice&) {
                        held = true;
                        const auto until = std::chrono::steady_clock::now() + kGuard;
                        while (!other_done && std::chrono::steady_clock::now() < until) {
                            std::this_thread::yield();
                        }
                        released = true;
                    });
                });
                while (!held) {
                    std::this_thread::yield();
                }
                const std::vector<uint8_t> data(512, 0x5A);
                test::PoolBuffer buffer(data.size());
                std::copy(data.begin(), data.end(), buffer.bytes);
                test::OwnRequest* request = test::AllocateOwnRequest(other, kTransferUrb);
                test::BuildTransfer(request->urb, p.bulk_out.PipeHandle, buffer.bytes,
                                    static_cast<ULONG>(data.size()), 0);
                const NTSTATUS returned = test::StartOwnRequest(request, other);
                const bool accepted_while_held = !released;
                test::WaitOwnRequest(request);
                const bool completed_while_held = !released;
                other_done = true;
                kernel::JoinThread(holder);

                EXPECT_EQ(returned, STATUS_PENDING);
                EXPECT_TRUE(accepted_while_held);
                EXPECT_TRUE(completed_while_held);
                EXPECT_EQ(request->result.status, STATUS_SUCCESS);
                EXPECT_EQ(request->urb->UrbBulkOrInterruptTransfer.TransferBufferLength,
                          data.size());
                test::FreeOwnRequest(request);
            }
        },
        2);
}

}  // namespace
