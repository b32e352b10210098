// Several bulk-in transfers in flight (YoxDriverInTransfers), next to one: the stream arrives
// whole and in order, a failure among several drops only what follows it and counts it, and a
// purge, a stop or a surprise removal takes every transfer in flight back.
#include <gtest/gtest.h>

#include "../support/kernel_fixture.hpp"
#include "read_world.hpp"

namespace yox {
namespace {

using test::ReadWorld;

constexpr ULONG M = 0xFFFFFFFF;
constexpr uint32_t kCounts[] = {1, 4};

test::ReadWorldOptions WithTransfers(uint32_t k) {
    test::ReadWorldOptions o;
    o.setup.driver_values.push_back(sim::RegistryValue::Dword(u"YoxDriverInTransfers", k));
    return o;
}

size_t Pending(ReadWorld& w) {
    size_t n = 0;
    const devices::TrafficRecord traffic = w.Traffic();
    for (const devices::TransferEntry* t : traffic.OnEndpoint(w.BulkIn())) {
        n += t->end == devices::TransferEnd::kPending ? 1 : 0;
    }
    return n;
}

// What the ring holds now, without waiting.
std::vector<uint8_t> TakeAll(ReadWorld& w) {
    test::ReadResult r = test::Read(w.file, 1 << 20);
    return r.bytes;
}

// Got is the stream with whole pieces left out and nothing reordered.
bool InOrderWithGaps(const std::vector<uint8_t>& got, const std::vector<uint8_t>& stream) {
    size_t at = 0;
    for (uint8_t b : got) {
        while (at < stream.size() && stream[at] != b) {
            ++at;
        }
        if (at == stream.size()) {
            return false;
        }
        ++at;
    }
    return true;
}

TEST(InTransfers, TheDriverKeepsThatManyTransfersInFlight) {
    for (uint32_t k : kCounts) {
        SCOPED_TRACE(k);
        test::ForEachSeed([&](uint64_t seed) {
            ReadWorld w(seed, WithTransfers(k));
            ReadWorld::Settle();
            EXPECT_EQ(Pending(w), k);
            EXPECT_EQ(ReadWorld::Port()->ulInTransfers, k);
        });
    }
}

struct FaultCase {
    const char* what;
    devices::Fault fault;
    bool goes_on_alone;  // reception goes on with one transfer in flight, too
};

// A stream read as it comes, with one bus fault on the fifth transfer. What arrives is the
// stream in order; the bytes the driver dropped are counted; a fault that leaves the pipe
// usable, or one the pipe reset clears, lets the whole stream through.
TEST(InTransfers, ALongStreamSurvivesEveryFaultKindInOrder) {
    const FaultCase cases[] = {
        {"stall", {.kind = devices::FaultKind::kStall}, false},
        {"data error", {.kind = devices::FaultKind::kDataError, .bytes = 100}, true},
        {"short", {.kind = devices::FaultKind::kShort, .bytes = 10}, true},
        {"zero length", {.kind = devices::FaultKind::kZeroLength}, true},
        {"not ready", {.kind = devices::FaultKind::kNotReady}, true},
        {"no answer", {.kind = devices::FaultKind::kNoAnswer}, false},
    };
    for (uint32_t k : kCounts) {
        for (const FaultCase& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", in flight " + std::to_string(k));
            test::ForEachSeed([&](uint64_t seed) {
                test::ReadWorldOptions o = WithTransfers(k);
                o.open = false;
                o.setup.config = 0x2;  // go on after data errors
                ReadWorld w(seed, o);
                w.Faults([&](devices::FaultPlan& f) { f.OnPipe(w.BulkIn(), c.fault, 5, 1); });
                w.Open();
                ASSERT_EQ(w.SetTimeouts(M, 0, 0), STATUS_SUCCESS);
                const size_t total = 24000;
                const std::vector<uint8_t> stream = test::Counting(total);
                std::vector<uint8_t> got;
                for (size_t sent = 0; sent < total; sent += 3000) {
                    w.Send({stream.begin() + sent, stream.begin() + sent + 3000});
                    ReadWorld::Settle(5 * kernel::kMillisecond);
                    auto more = TakeAll(w);
                    got.insert(got.end(), more.begin(), more.end());
                }
                ReadWorld::Settle();
                auto more = TakeAll(w);
                got.insert(got.end(), more.begin(), more.end());
                EXPECT_TRUE(InOrderWithGaps(got, stream));
                const size_t lost = w.Stats().BufferOverrunErrorCount;
                EXPECT_EQ(got.size() + lost, w.source->Delivered());
                if (c.goes_on_alone || (k > 1 && c.fault.kind != devices::FaultKind::kNoAnswer)) {
                    EXPECT_EQ(w.source->Delivered(), total);
                }
                if (k == 1) {
                    EXPECT_EQ(lost, 0u);
                    EXPECT_EQ(got, test::Counting(got.size()));
                }
                // The next start of the read side receives again, whatever happened.
                w.file.Close();
                w.Faults([](devices::FaultPlan& f) { f.Clear(); });
                const size_t delivered = w.source->Delivered();
                w.Open();
                w.Send(test::Counting(500, total));
                const size_t expected = total - delivered + 500;
                std::vector<uint8_t> after;
                for (int i = 0; i < 20 && after.size() < expected; ++i) {
                    ReadWorld::Settle(5 * kernel::kMillisecond);
                    auto next = TakeAll(w);
                    after.insert(after.end(), next.begin(), next.end());
                }
                EXPECT_EQ(after.size(), expected);
            });
        }
    }
}

// A purge with transfers in flight drops what they bring; the data sent after it arrives whole.
TEST(InTransfers, APurgeTakesEveryTransferInFlightBack) {
    for (uint32_t k : kCounts) {
        SCOPED_TRACE(k);
        test::ForEachSeed([&](uint64_t seed) {
            ReadWorld w(seed, WithTransfers(k));
            auto waiting = w.file.StartRead(5000);
            w.Send(test::Counting(1000));
            ReadWorld::Settle();
            EXPECT_EQ(Pending(w), k);
            EXPECT_EQ(w.Purge(SERIAL_PURGE_RXABORT | SERIAL_PURGE_RXCLEAR), STATUS_SUCCESS);
            EXPECT_EQ(test::Finish(waiting).status, STATUS_CANCELLED);
            EXPECT_EQ(ReadWorld::BufferedBytes(), 0u);
            ReadWorld::Settle();
            EXPECT_EQ(Pending(w), k);
            w.Send(test::Counting(9000, 1000));
            const std::vector<uint8_t> got = test::ReadExactly(w.file, 9000);
            EXPECT_EQ(got, test::Counting(9000, 1000));
        });
    }
}

// Closing the port stops the read side with every transfer still in flight; a surprise
// removal ends them from the bus. Nothing is left behind either way (the verifier checks at
// the teardown).
TEST(InTransfers, StopAndSurpriseRemovalTakeEveryTransferBack) {
    for (uint32_t k : kCounts) {
        SCOPED_TRACE(k);
        test::ForEachSeed([&](uint64_t seed) {
            ReadWorld w(seed, WithTransfers(k));
            ReadWorld::Settle();
            EXPECT_EQ(Pending(w), k);
            w.file.Close();
            EXPECT_EQ(Pending(w), 0u);
            EXPECT_EQ(ReadWorld::Port()->pL2Thread, nullptr);
            w.Open();
            ReadWorld::Settle();
            EXPECT_EQ(Pending(w), k);
            auto waiting = w.file.StartRead(10);
            ReadWorld::Settle();
            w.bus->Unplug(w.pdo);
            EXPECT_NE(test::Finish(waiting).status, STATUS_SUCCESS);
            EXPECT_EQ(Pending(w), 0u);
            w.file.Close();
        });
    }
}

// A filter put between the port and the bus that hands the port its bulk-in transfers back in
// swapped pairs: the later one's completion runs first, as it may when the bus completes on
// whichever thread it likes. Each bulk-in request is held and carried down by a request of the
// filter's own; a transfer left without a partner goes back alone after a while.
struct SwappingFilter {
    struct Carried {
        PIRP original;
        PIRP own;
    };
    static inline PDEVICE_OBJECT lower = nullptr;
    static inline KSPIN_LOCK lock;
    static inline std::vector<Carried> back;  // the own request is back: in completion order
    static inline std::vector<PIRP> owned;    // freed at the end
    static inline int swapped = 0;
    static inline bool exit = false;

    static bool IsBulkIn(PIRP irp) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        if (stack->MajorFunction != IRP_MJ_INTERNAL_DEVICE_CONTROL ||
            stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB) {
            return false;
        }
        auto* urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
        return urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER &&
               (urb->UrbBulkOrInterruptTransfer.TransferFlags & USBD_TRANSFER_DIRECTION_IN);
    }
    static NTSTATUS NTAPI OwnBack(PDEVICE_OBJECT, PIRP own, PVOID original) {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        back.push_back({static_cast<PIRP>(original), own});
        KeReleaseSpinLock(&lock, old);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    static VOID NTAPI Cancel(PDEVICE_OBJECT, PIRP original) {
        IoReleaseCancelSpinLock(original->CancelIrql);
        IoCancelIrp(static_cast<PIRP>(original->Tail.Overlay.DriverContext[0]));
    }
    static NTSTATUS NTAPI Dispatch(PDEVICE_OBJECT, PIRP irp) {
        if (!IsBulkIn(irp)) {
            IoSkipCurrentIrpStackLocation(irp);
            return IoCallDriver(lower, irp);
        }
        PIRP own = IoAllocateIrp(lower->StackSize, FALSE);
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        owned.push_back(own);
        KeReleaseSpinLock(&lock, old);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(own);
        *next = *IoGetCurrentIrpStackLocation(irp);
        next->Control = 0;
        next->CompletionRoutine = nullptr;
        next->Context = nullptr;
        IoSetCompletionRoutine(own, OwnBack, irp, TRUE, TRUE, TRUE);
        irp->Tail.Overlay.DriverContext[0] = own;
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, Cancel);
        IoCallDriver(lower, own);
        return STATUS_PENDING;
    }
    static NTSTATUS NTAPI Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
        for (auto& major : driver->MajorFunction) {
            major = Dispatch;
        }
        return STATUS_SUCCESS;
    }
    static void Complete(const Carried& c) {
        IoSetCancelRoutine(c.original, nullptr);
        c.original->IoStatus = c.own->IoStatus;
        IoCompleteRequest(c.original, IO_NO_INCREMENT);
    }
    // Completes the port's requests: pairs swapped, a single one after 2 ms.
    static void Run() {
        int alone = 0;
        for (;;) {
            std::vector<Carried> now;
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            if (back.size() >= 2) {
                now = {back[1], back[0]};
                back.erase(back.begin(), back.begin() + 2);
                ++swapped;
            } else if (back.size() == 1 && ++alone >= 2) {
                now = {back[0]};
                back.clear();
            }
            const bool done = exit && back.empty() && now.empty();
            KeReleaseSpinLock(&lock, old);
            for (const Carried& c : now) {
                alone = 0;
                Complete(c);
            }
            if (done) {
                return;
            }
            if (now.empty()) {
                kernel::Sleep(kernel::kMillisecond);
            }
        }
    }
    static void FreeOwned() {
        for (PIRP irp : owned) {
            IoFreeIrp(irp);
        }
        owned.clear();
    }
};

TEST(InTransfers, CompletionsThatRunOutOfOrderAreTakenInSubmissionOrder) {
    test::ForEachSeed([](uint64_t seed) {
        test::ReadWorldOptions o = WithTransfers(4);
        o.open = false;
        ReadWorld w(seed, o);
        PDRIVER_OBJECT driver = w.machine.LoadDriver(SwappingFilter::Entry, u"yoxswap").driver;
        PPORT_EXTENSION port = ReadWorld::Port();
        PDEVICE_OBJECT filter = nullptr;
        ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &filter),
                  STATUS_SUCCESS);
        SwappingFilter::lower = port->LowerDeviceObject;
        filter->StackSize = static_cast<CCHAR>(SwappingFilter::lower->StackSize + 1);
        filter->Flags &= ~DO_DEVICE_INITIALIZING;
        KeInitializeSpinLock(&SwappingFilter::lock);
        SwappingFilter::back.clear();
        SwappingFilter::swapped = 0;
        SwappingFilter::exit = false;
        PKTHREAD swapper = kernel::StartThread("swapper", SwappingFilter::Run);
        port->LowerDeviceObject = filter;

        w.Open();
        const size_t total = 30000;
        // Blocks of several transfers each, so that they come back together.
        for (size_t sent = 0; sent < total; sent += 6000) {
            w.Send(test::Counting(6000, sent));
            ReadWorld::Settle(5 * kernel::kMillisecond);
        }
        EXPECT_EQ(test::ReadExactly(w.file, total), test::Counting(total));
        EXPECT_GT(SwappingFilter::swapped, 0);

        w.file.Close();
        port->LowerDeviceObject = SwappingFilter::lower;
        SwappingFilter::exit = true;
        kernel::JoinThread(swapper);
        SwappingFilter::FreeOwned();
        IoDeleteDevice(filter);
    });
}

}  // namespace
}  // namespace yox
