// Taking a port apart: queued records at close, and removal racing the application.
#include <gtest/gtest.h>

#include "data/request_record.h"
#include "port_world.hpp"
#include "tests/support/kernel_fixture.hpp"

namespace {

using namespace yox;
using test::PortWorld;

int finished_writes = 0;

// As the write path's: takes WriteLock itself, so it must be called without it.
NTSTATUS FinishWrite(PREQUEST_RECORD record) {
    EXPECT_EQ(record->ntStatus, STATUS_DELETE_PENDING);
    PPORT_EXTENSION port = PortExtension(record->pPortDevice);
    KIRQL old;
    KeAcquireSpinLock(&port->WriteLock, &old);
    ++finished_writes;
    KeReleaseSpinLock(&port->WriteLock, old);
    return record->ntStatus;
}

PREQUEST_RECORD NewRecord(PPORT_EXTENSION port, PREQUEST_FINISH finish) {
    auto* record = static_cast<PREQUEST_RECORD>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(REQUEST_RECORD), YOX_POOL_TAG));
    RtlZeroMemory(record, sizeof(REQUEST_RECORD));
    record->pPortDevice = port->PortDeviceObject;
    record->ntStatus = STATUS_PENDING;
    record->pfnFinish = finish;
    return record;
}

void Append(PREQUEST_RECORD* head, PKSPIN_LOCK lock, PREQUEST_RECORD record) {
    KIRQL old;
    KeAcquireSpinLock(lock, &old);
    while (*head != nullptr) {
        head = &(*head)->pNext;
    }
    *head = record;
    KeReleaseSpinLock(lock, old);
}

TEST(PortTeardown, CloseEndsQueuedRecordsWithDeletePending) {
    test::ForEachSeed([](uint64_t seed) {
        finished_writes = 0;
        PortWorld w(seed);
        ASSERT_TRUE(w.plugged.Started()) << "the device did not start";
        auto open = PortWorld::Open();
        ASSERT_EQ(open.status, STATUS_SUCCESS);
        PPORT_EXTENSION port = PortWorld::FirstPort();
        // Read records are the read side's: its stop ends them before the flush (the read
        // tests cover that); write records queued behind a stopped write side reach the flush.
        for (int i = 0; i < 3; ++i) {
            Append(&port->pWriteQueue, &port->WriteLock, NewRecord(port, FinishWrite));
            InterlockedIncrement(&port->ulWriteRecords);
        }
        open.file.Close();
        EXPECT_EQ(finished_writes, 3);
        EXPECT_EQ(port->pReadQueue, nullptr);
        EXPECT_EQ(port->pWriteQueue, nullptr);
        EXPECT_EQ(port->ulReadRecords, 0);
        EXPECT_EQ(port->ulWriteRecords, 0);
    });
}

// An application opens and closes the port while the device is pulled out: whichever comes
// first, every request ends, the port device goes with the last of its removal and its handle,
// and the verifier finds nothing at teardown.
TEST(PortTeardown, SurpriseRemovalRacesOpenAndClose) {
    test::ForEachSeed(
        [](uint64_t seed) {
            PortWorld w(seed);
            ASSERT_TRUE(w.plugged.Started());
            PKTHREAD app = kernel::StartThread("app", [] {
                for (int i = 0; i < 3; ++i) {
                    auto open = PortWorld::Open();
                    if (open.status == STATUS_SUCCESS) {
                        test::Settle(kernel::kMillisecond);
                        open.file.Close();
                    }
                }
            });
            test::Settle(static_cast<int64_t>(seed % 3) * kernel::kMillisecond);
            w.usb->Gone();
            EXPECT_TRUE(w.Pnp().SurpriseRemove(*w.node).succeeded);
            EXPECT_TRUE(w.Pnp().Remove(*w.node).succeeded);
            kernel::JoinThread(app);
            EXPECT_EQ(gDeviceList, nullptr);
            EXPECT_FALSE(test::LinkExists());
        },
        12);
}

}  // namespace
