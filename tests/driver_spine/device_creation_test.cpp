// Device creation and port naming: the port device object, its link and map entry, the list of
// port numbers, binding a returning device to its surviving port, and the whole device context.
#include "data/l2_descriptor.h"
#include "spine_world.hpp"
#include "yox/kernel/faults.hpp"

namespace {

using namespace yox;
using spine::Spine;

std::optional<std::u16string> MapEntry(const std::u16string& device_name) {
    return kernel::GetRegistryString(spine::kSerialComm, device_name);
}

TEST(DeviceCreation, FirstPortGetsItsNamesAndMapEntry) {
    test::OnKernels([] {
        Spine s;
        PDEVICE_OBJECT port = s.AddPort(u"COM5");
        ASSERT_NE(port, nullptr) << "the driver did not add the port";
        ASSERT_NE(port, nullptr);
        EXPECT_EQ(kernel::FindDevice(u"\\Device\\M417S1"), port);
        EXPECT_EQ(kernel::LinkTarget(u"\\??\\COM5"), u"\\Device\\M417S1");
        EXPECT_EQ(MapEntry(u"\\Device\\M417S1"), u"COM5");
        EXPECT_STREQ(gPortList, "COM5");
        PPORT_EXTENSION p = PortExtension(port);
        EXPECT_STREQ(p->szPortName, "COM5");
        EXPECT_TRUE(p->bLinkCreated);
        EXPECT_FALSE(p->bPortReused);

        // Names go with DeletePortNames, and nothing else of the port.
        DeletePortNames(port);
        EXPECT_FALSE(kernel::LinkTarget(u"\\??\\COM5"));
        EXPECT_FALSE(MapEntry(u"\\Device\\M417S1"));
        EXPECT_FALSE(p->bLinkCreated);
        EXPECT_EQ(p->ucPortName.Buffer, nullptr);
    });
}

TEST(DeviceCreation, ATakenNameSkipsItsNumberForGood) {
    test::OnKernels([] {
        Spine s;
        PDEVICE_OBJECT squatter = nullptr;
        std::u16string taken = u"\\Device\\M417S2";
        UNICODE_STRING name = spine::Counted(taken);
        ASSERT_EQ(IoCreateDevice(s.bus.driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &squatter),
                  STATUS_SUCCESS);
        EXPECT_EQ(kernel::FindDevice(u"\\Device\\M417S1"), s.AddPort(u"COM5"));
        EXPECT_EQ(kernel::FindDevice(u"\\Device\\M417S3"), s.AddPort(u"COM6"));
        IoDeleteDevice(squatter);
        EXPECT_EQ(kernel::FindDevice(u"\\Device\\M417S4"), s.AddPort(u"COM7"));
        EXPECT_EQ(MapEntry(u"\\Device\\M417S3"), u"COM6");
        EXPECT_STREQ(gPortList, "COM5,6,7");
    });
}

TEST(DeviceCreation, NoPortNameLeavesNothing) {
    test::OnKernels([] {
        Spine s;
        PDEVICE_OBJECT pdo = s.Plug(u"");
        EXPECT_EQ(s.Add(pdo), STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(kernel::DeviceObjectsOf(s.driver).empty());
        EXPECT_TRUE(kernel::SymbolicLinks().empty());
        EXPECT_TRUE(kernel::RegistryValueNames(spine::kSerialComm).empty());
        EXPECT_STREQ(gPortList, "");
        // An empty PortName names no port either.
        PDEVICE_OBJECT empty = s.Plug(u"");
        kernel::SetRegistryString(spine::TestBus::DeviceKey(1), u"PortName", u"");
        EXPECT_EQ(s.Add(empty), STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(kernel::DeviceObjectsOf(s.driver).empty());
    });
}

struct NamingCase {
    std::vector<std::u16string> names;
    const char* port_list;
};

TEST(DeviceCreation, PortListRecordsTheNumberParts) {
    const std::vector<NamingCase> cases = {
        {{u"COM5"}, "COM5"},
        {{u"MODEM1"}, "COMEM1"},  // from the fourth character on
        {{u"COM12", u"COM1"}, "COM12"},
        {{u"COM1", u"COM12"}, "COM1,12"},
        {{u"COM1234"}, "COM123"},
        {{u"LPT"}, ""},
    };
    test::OnKernels([&] {
        for (const NamingCase& c : cases) {
            Spine s;
            for (const auto& n : c.names) {
                s.AddPort(n);
            }
            EXPECT_STREQ(gPortList, c.port_list) << kernel::Narrow(c.names[0]);
        }
    });
}

TEST(DeviceCreation, LongPortNamesAreKeptWholeInTheirNames) {
    test::OnKernels([] {
        Spine s;
        const std::u16string name = u"MODEM123456789ABCDEF";
        PDEVICE_OBJECT port = s.AddPort(name);
        ASSERT_NE(port, nullptr) << "the driver did not add the port";
        ASSERT_NE(port, nullptr);
        EXPECT_EQ(kernel::LinkTarget(u"\\??\\" + name), u"\\Device\\M417S1");
        EXPECT_EQ(MapEntry(u"\\Device\\M417S1"), name);
        EXPECT_STREQ(PortExtension(port)->szPortName, "MODEM123456789A");
        EXPECT_STREQ(gPortList, "COMEM1");
    });
}

TEST(DeviceCreation, TheSamePortNameBindsTheSurvivingPort) {
    test::OnKernels([] {
        Spine s;
        PDEVICE_OBJECT port = s.AddPort(u"COM5");
        ASSERT_NE(port, nullptr) << "the driver did not add the port";
        PPORT_EXTENSION p = PortExtension(port);
        PDEVICE_OBJECT first_fdo = p->FunctionDeviceObject;
        p->usDeviceFlags = DEVFLAG_READY | DEVFLAG_OPEN | DEVFLAG_REMOVE_PENDING;
        p->bDeviceRemoved = TRUE;
        p->bRemovePending = TRUE;
        p->bPortOpen = TRUE;

        PDEVICE_OBJECT pdo = s.Plug(u"com5");
        EXPECT_EQ(s.Add(pdo), STATUS_SUCCESS);
        EXPECT_EQ(Spine::Ports(), std::vector<PDEVICE_OBJECT>{port});
        EXPECT_TRUE(p->bPortReused);
        EXPECT_EQ(p->PhysicalDeviceObject, pdo);
        EXPECT_EQ(p->LowerDeviceObject, pdo);
        PDEVICE_OBJECT second_fdo = p->FunctionDeviceObject;
        EXPECT_NE(second_fdo, first_fdo);
        EXPECT_EQ(FdoExtension(second_fdo)->PortDeviceObject, port);
        ASSERT_NE(p->FdoChain, nullptr);
        EXPECT_EQ(p->FdoChain->FunctionDeviceObject, first_fdo);
        ASSERT_NE(p->FdoChain->pNext, nullptr);
        EXPECT_EQ(p->FdoChain->pNext->FunctionDeviceObject, second_fdo);
        EXPECT_EQ(p->usDeviceFlags, 0);
        EXPECT_FALSE(p->bDeviceRemoved);
        EXPECT_FALSE(p->bRemovePending);
        EXPECT_TRUE(p->bPortOpen);
        // The old names stay; no second link or map entry.
        EXPECT_EQ(kernel::SymbolicLinks().size(), 1u);
        EXPECT_EQ(kernel::RegistryValueNames(spine::kSerialComm).size(), 1u);
        EXPECT_STREQ(gPortList, "COM5");
        p->bPortOpen = FALSE;
    });
}

TEST(DeviceCreation, NamesOfMoreThanEightCharactersNeverMatch) {
    test::OnKernels([] {
        Spine s;
        PDEVICE_OBJECT port = s.AddPort(u"COMPORT12");
        ASSERT_NE(port, nullptr) << "the driver did not add the port";
        ASSERT_NE(port, nullptr);
        // Not taken over: a new port is tried, whose link already exists.
        PDEVICE_OBJECT pdo = s.Plug(u"COMPORT12");
        EXPECT_EQ(s.Add(pdo), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(Spine::Ports(), std::vector<PDEVICE_OBJECT>{port});
        EXPECT_FALSE(PortExtension(port)->bPortReused);
        EXPECT_EQ(kernel::DeviceObjectsOf(s.driver).size(), 2u);  // the port and its FDO
        EXPECT_EQ(kernel::RegistryValueNames(spine::kSerialComm).size(), 1u);
    });
}

TEST(DeviceCreation, TheContextIsReadyForEveryPart) {
    test::OnKernels([] {
        Spine s;
        PDEVICE_OBJECT pdo = s.Plug(u"COM5");
        kernel::SetRegistryDword(s.DriverKeyOf(pdo), u"YoxDriverConfig", 0x3089);
        kernel::SetRegistryDword(s.DriverKeyOf(pdo), u"YoxDriverL2Buffers", 5);
        kernel::SetRegistryDword(s.DriverKeyOf(pdo), u"YoxDriverMaxPipeXferSize", 4096);
        ASSERT_EQ(s.Add(pdo), STATUS_SUCCESS);
        PDEVICE_OBJECT port = Spine::PortOf(pdo);
        PPORT_EXTENSION p = PortExtension(port);
        PDEVICE_OBJECT fdo = p->FunctionDeviceObject;

        EXPECT_EQ(port->DeviceType, (DEVICE_TYPE)FILE_DEVICE_SERIAL_PORT);
        EXPECT_EQ(fdo->DeviceType, (DEVICE_TYPE)FILE_DEVICE_UNKNOWN);
        for (PDEVICE_OBJECT d : {port, fdo}) {
            EXPECT_TRUE(d->Flags & DO_BUFFERED_IO);
            EXPECT_TRUE(d->Flags & DO_POWER_PAGABLE);
            EXPECT_FALSE(d->Flags & DO_EXCLUSIVE);
            EXPECT_FALSE(d->Flags & DO_DEVICE_INITIALIZING);
        }
        EXPECT_EQ(port->StackSize, fdo->StackSize);
        PFDO_EXTENSION f = FdoExtension(fdo);
        EXPECT_EQ(f->PhysicalDeviceObject, pdo);
        EXPECT_EQ(f->LowerDeviceObject, pdo);
        EXPECT_EQ(f->FunctionDeviceObject, fdo);
        EXPECT_EQ(f->PortDeviceObject, port);
        EXPECT_EQ(p->PortDeviceObject, port);
        EXPECT_EQ(p->pRemoveLock, &p->RemoveLock);

        // The configuration copy.
        EXPECT_TRUE(p->ContinueOnOverflow);
        EXPECT_TRUE(p->NoTimeoutOnCtlReq);
        EXPECT_TRUE(p->RetryOnTxError);
        EXPECT_FALSE(p->ContinueOnDataError);
        EXPECT_EQ(p->MinInPktSize, 256);
        EXPECT_EQ(p->WriteUnitSize, 64);
        EXPECT_EQ(p->MaxPipeXferSize, 4096u);
        EXPECT_EQ(p->NumberOfL2Buffers, 5u);
        EXPECT_EQ(p->InternalReadBufSize, 40960u);

        // Buffers.
        ASSERT_NE(p->pWriteStaging, nullptr);
        EXPECT_EQ(p->ulWriteStagingSize, 4096u);
        for (ULONG i = 0; i < p->ulWriteStagingSize; i++) {
            ASSERT_EQ(p->pWriteStaging[i], 0xFF);
        }
        ASSERT_NE(p->pRingBuffer, nullptr);
        EXPECT_TRUE(p->bRingEmpty);
        EXPECT_EQ(p->pRingRead, p->pRingBuffer);
        EXPECT_EQ(p->pRingWrite, p->pRingBuffer);
        EXPECT_EQ(p->ulRingMark80, 32768u);
        EXPECT_EQ(p->ulRingMark90, 36864u);
        ASSERT_NE(p->pL2Descriptors, nullptr);
        for (ULONG i = 0; i < p->NumberOfL2Buffers; i++) {
            EXPECT_NE(p->pL2Descriptors[i].pBuffer, nullptr);
            EXPECT_EQ(p->pL2Descriptors[i].ntStatus, STATUS_PENDING);
            EXPECT_FALSE(p->pL2Descriptors[i].bFilled);
        }
        for (PVOID record : {(PVOID)p->pPerfStats, (PVOID)p->pCommProp, (PVOID)p->pCommStatus,
                             (PVOID)p->pHandFlow, (PVOID)p->pTimeouts, (PVOID)p->pSpecialChars}) {
            EXPECT_NE(record, nullptr);
        }
        EXPECT_EQ(p->ulWaitMask, 0xFFFFu);
        EXPECT_EQ(p->ucBulkInPipe, PORT_NO_PIPE);
        EXPECT_EQ(p->ucInterruptPipe, PORT_NO_PIPE);

        // Synchronisation objects and wait lists.
        EXPECT_EQ(p->apDispatchEvents[0], &p->DispatchStopEvent);
        EXPECT_EQ(p->apDispatchEvents[1], &p->IoctlQueuedEvent);
        EXPECT_EQ(p->apIntThreadEvents[0], nullptr);
        EXPECT_EQ(p->apIntThreadEvents[8], &p->WaitCompletionEvent);
        EXPECT_EQ(p->apWriteEvents[3], &p->TxAbortEvent);
        EXPECT_EQ(p->apReadEvents[4], &p->ReadDataReadyEvent);
        EXPECT_EQ(p->apL2Events[3], &p->L2ResetEvent);
        EXPECT_EQ(p->DispatchGate.Header.SignalState, 1);
        EXPECT_EQ(p->DelayEvent.Header.SignalState, 1);
        EXPECT_EQ(p->ReadThreadStartedEvent.Header.Type, SynchronizationEvent);
        EXPECT_EQ(p->L2StartedEvent.Header.Type, SynchronizationEvent);
        EXPECT_EQ(p->IoctlQueuedEvent.Header.Type, NotificationEvent);
        EXPECT_TRUE(IsListEmpty(&p->IoctlQueue));
        EXPECT_TRUE(IsListEmpty(&p->WaitCompletionList));
        EXPECT_NE(p->pDispatchThread, nullptr);
    });
}

// Each pool allocation of add-device fails in turn: the add either fails and leaves nothing, or
// goes on with less; the verifier's end-of-life checks find no leak either way.
TEST(DeviceCreation, EveryAllocationFailureOfAddDeviceLeavesNoLeak) {
    test::ForEachSeed(
        [](uint64_t seed) {
            uint64_t allocations = 0;
            test::WithKernel(seed, [&] {
                Spine s;
                PDEVICE_OBJECT pdo = s.Plug(u"COM5");
                uint64_t before = kernel::FaultSiteCount(kernel::FaultSite::kPoolAllocation);
                ASSERT_EQ(s.Add(pdo), STATUS_SUCCESS);
                allocations = kernel::FaultSiteCount(kernel::FaultSite::kPoolAllocation) - before;
            });
            ASSERT_GT(allocations, 10u);
            bool halved_ring = false;
            bool fewer_l2 = false;
            bool unchained_fdo = false;
            for (uint64_t n = 1; n <= allocations; n++) {
                SCOPED_TRACE(testing::Message() << "allocation " << n);
                test::WithKernel(seed, [&] {
                    Spine s;
                    PDEVICE_OBJECT pdo = s.Plug(u"COM5");
                    kernel::FailNth(kernel::FaultSite::kPoolAllocation,
                                    kernel::FaultSiteCount(kernel::FaultSite::kPoolAllocation) + n);
                    NTSTATUS status = s.Add(pdo);
                    kernel::FailNth(kernel::FaultSite::kPoolAllocation, 0);
                    if (!NT_SUCCESS(status)) {
                        EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
                        EXPECT_TRUE(kernel::DeviceObjectsOf(s.driver).empty());
                        EXPECT_TRUE(kernel::SymbolicLinks().empty());
                        EXPECT_TRUE(kernel::RegistryValueNames(spine::kSerialComm).empty());
                        return;
                    }
                    PPORT_EXTENSION p = PortExtension(Spine::PortOf(pdo));
                    EXPECT_EQ(p->ulRingMark80, p->InternalReadBufSize * 4 / 5);
                    halved_ring |= p->InternalReadBufSize == 20480;
                    fewer_l2 |= p->NumberOfL2Buffers < 8;
                    unchained_fdo |= p->FdoChain == nullptr;
                    EXPECT_NE(p->FunctionDeviceObject, nullptr);
                });
            }
            EXPECT_TRUE(halved_ring);
            EXPECT_TRUE(fewer_l2);
            EXPECT_TRUE(unchained_fdo);
        },
        1);
}

}  // namespace
