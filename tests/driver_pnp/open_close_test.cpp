// Open, close and cleanup of the port, through the world's application side.
#include <gtest/gtest.h>

#include <vector>

#include "port_world.hpp"
#include "tests/support/kernel_fixture.hpp"
#include "yox/kernel/io.hpp"

namespace {

using namespace yox;
using test::PortWorld;

TEST(PortOpenClose, SecondOpenIsBusyAndLeavesTheFirstUntouched) {
    test::ForEachSeed([](uint64_t seed) {
        PortWorld w(seed);
        ASSERT_TRUE(w.plugged.Started());
        auto first = PortWorld::Open();
        ASSERT_EQ(first.status, STATUS_SUCCESS);
        PPORT_EXTENSION port = PortWorld::FirstPort();
        EXPECT_TRUE(port->bPortOpen);
        EXPECT_EQ(port->usDeviceFlags & (DEVFLAG_OPEN | DEVFLAG_STATUS_RESET),
                  DEVFLAG_OPEN | DEVFLAG_STATUS_RESET);

        auto second = PortWorld::Open();
        EXPECT_EQ(second.status, STATUS_DEVICE_BUSY);
        EXPECT_TRUE(port->bPortOpen);
        EXPECT_EQ(port->ulDispatchRefs, 1);

        first.file.Close();
        EXPECT_FALSE(port->bPortOpen);
        EXPECT_EQ(port->usDeviceFlags & DEVFLAG_OPEN, 0);
        EXPECT_EQ(port->ulDispatchRefs, 0);
        // The close dropped DTR and RTS on the device.
        EXPECT_EQ(w.usb->ControlLineStates(), std::vector<uint16_t>{0});

        auto again = PortWorld::Open();
        EXPECT_EQ(again.status, STATUS_SUCCESS);
    });
}

}  // namespace

namespace {

// The request the I/O manager sends for file, straight to the port device, and its status.
NTSTATUS SendFileRequest(PDEVICE_OBJECT device, UCHAR major, PFILE_OBJECT file) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    kernel::IoRequest r;
    r.major = major;
    r.file = file;
    PIRP irp = kernel::BuildRequest(device, r, &done, &iosb);
    if (IoCallDriver(device, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    return iosb.Status;
}

// Some kernels send a close for a file object whose create the driver refused. It must not close
// the port another handle holds, nor give back the open reference it never had.
TEST(PortOpenClose, ACloseForARefusedCreateLeavesTheOpenPortAlone) {
    test::ForEachSeed([](uint64_t seed) {
        PortWorld w(seed);
        ASSERT_TRUE(w.plugged.Started());
        auto first = PortWorld::Open();
        ASSERT_EQ(first.status, STATUS_SUCCESS);
        PPORT_EXTENSION port = PortWorld::FirstPort();
        PFILE_OBJECT refused = kernel::CreateFileObject(port->PortDeviceObject);
        EXPECT_EQ(SendFileRequest(port->PortDeviceObject, IRP_MJ_CREATE, refused),
                  STATUS_DEVICE_BUSY);
        EXPECT_EQ(SendFileRequest(port->PortDeviceObject, IRP_MJ_CLOSE, refused), STATUS_SUCCESS);
        kernel::FreeFileObject(refused);
        EXPECT_TRUE(port->bPortOpen);
        EXPECT_EQ(port->ulDispatchRefs, 1);
        std::vector<uint8_t> data(8, 0x5A);
        EXPECT_EQ(first.file.Write(data).status, STATUS_SUCCESS);

        first.file.Close();
        EXPECT_FALSE(port->bPortOpen);
        EXPECT_EQ(port->ulDispatchRefs, 0);
        EXPECT_EQ(PortWorld::Open().status, STATUS_SUCCESS);
    });
}

}  // namespace
