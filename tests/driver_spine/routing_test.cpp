// Routing: which requests reach a port, which are refused before they are queued, how the
// router answers the codes it handles itself, and how requests find their port.
#include "core/device_list.h"
#include "platform/serial.h"
#include "spine_world.hpp"
#include "yox/kernel/faults.hpp"
#include "yoxser/ioctl.h"

namespace {

using namespace yox;
using spine::DeviceControl;
using spine::Spine;

// A driver whose device objects run this driver's dispatch routines: requests on a device
// object that is not the driver's own.
struct ForeignDevice {
    // One driver object and one device object, both made in the constructor and taken down
    // together. The device is not on the driver's own port list, which is what the lookup is
    // tested against.
    PDRIVER_OBJECT driver;
    PDEVICE_OBJECT device = nullptr;
    // Copies every entry of our dispatch table, index 0 up to and including
    // IRP_MJ_MAXIMUM_FUNCTION, so a request sent to this device runs the same routines as one sent
    // to a real port.
    explicit ForeignDevice(PDRIVER_OBJECT ours) {
        driver = kernel::CreateDriverObject(u"\\Driver\\foreign");
        for (ULONG i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; i++) {
            driver->MajorFunction[i] = ours->MajorFunction[i];
        }
        // The extension is as large as a port's, so a routine that reads it as a PORT_EXTENSION
        // stays inside the allocation.
        IoCreateDevice(driver, sizeof(PORT_EXTENSION), nullptr, FILE_DEVICE_SERIAL_PORT, 0, FALSE,
                       &device);
        // The I/O manager clears this flag only for devices made during DriverEntry; a device
        // created elsewhere must have it cleared by its creator.
        device->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    // The device goes first, because it belongs to the driver object deleted after it.
    ~ForeignDevice() {
        IoDeleteDevice(device);
        kernel::DeleteDriverObject(driver);
    }
};

// A real port is added first, so the lookup fails with a filled port list and not merely because
// the list is empty.
TEST(Routing, ADeviceObjectOfAnotherDriverHasNoPort) {
    test::OnKernels([] {
        Spine s;
        s.AddPort(u"COM5");
        ForeignDevice foreign(s.driver);
        EXPECT_EQ(ResolvePortDevice(foreign.device, PASSIVE_LEVEL), nullptr);
        EXPECT_EQ(DeviceControl(foreign.device, IOCTL_SERIAL_GET_BAUD_RATE), STATUS_DELETE_PENDING);
        EXPECT_EQ(DeviceControl(foreign.device, 0, IRP_MJ_FLUSH_BUFFERS), STATUS_DELETE_PENDING);
        // The flush was completed by the driver itself: had it been passed down, the bus would
        // have counted it.
        EXPECT_EQ(spine::TestBus::requests[IRP_MJ_FLUSH_BUFFERS], 0);
    });
}

TEST(Routing, APortNeverBoundToAUsbDeviceRefusesEverything) {
    test::OnKernels([] {
        Spine s;
        // Plugged before the fault is armed, because Plug creates a device object too and would
        // use up one of the two counted creations.
        PDEVICE_OBJECT pdo = s.Plug(u"COM5");
        // The port device is made, the FDO is not.
        kernel::FailNth(kernel::FaultSite::kDeviceCreation,
                        kernel::FaultSiteCount(kernel::FaultSite::kDeviceCreation) + 2);
        // Add is called directly, since AddPort expects success and returns null after a failure.
        // The port is then found through the global list, where the failed add has left it.
        EXPECT_FALSE(NT_SUCCESS(s.Add(pdo)));
        kernel::FailNth(kernel::FaultSite::kDeviceCreation, 0);
        ASSERT_EQ(Spine::Ports().size(), 1u);
        PDEVICE_OBJECT port = Spine::Ports()[0];
        ASSERT_EQ(PortExtension(port)->LowerDeviceObject, nullptr);
        // Open and resident are both set, either of which admits device control on a bound port
        // that is not ready. The refusals below therefore come from the missing lower device.
        PortExtension(port)->bPortOpen = TRUE;
        gDriverResident = 1;

        EXPECT_EQ(DeviceControl(port, 0, IRP_MJ_FLUSH_BUFFERS), STATUS_DELETE_PENDING);
        EXPECT_EQ(DeviceControl(port, IOCTL_SERIAL_GET_BAUD_RATE), STATUS_DELETE_PENDING);
        // A refused request must give back any dispatch reference it took, or the count would stay
        // above zero.
        EXPECT_EQ(PortExtension(port)->ulDispatchRefs, 0);
        gDriverResident = 0;
    });
}

// One port state (flags, open, resident) and one request sent in that state, with the status it
// must complete with.
struct Admission {
    const char* what;
    USHORT flags;
    BOOLEAN open;
    ULONG resident;
    UCHAR major;
    ULONG code;
    NTSTATUS expected;
};

// The status tells how far a request got: STATUS_DELETE_PENDING means it was turned away at
// admission, STATUS_INVALID_PARAMETER means it was admitted and the router then rejected the
// unlisted code. CONFIGURED or STARTED alone does not admit; READY, open or resident does.
TEST(Routing, DeviceControlNeedsAReadyOpenOrResidentPort) {
    const ULONG unlisted = 0x1B0094;  // reaches the router, which refuses it
    const std::vector<Admission> cases = {
        {"bound only", 0, FALSE, 0, IRP_MJ_DEVICE_CONTROL, unlisted, STATUS_DELETE_PENDING},
        {"configured only", DEVFLAG_CONFIGURED, FALSE, 0, IRP_MJ_DEVICE_CONTROL, unlisted,
         STATUS_DELETE_PENDING},
        {"started only", DEVFLAG_STARTED, FALSE, 0, IRP_MJ_DEVICE_CONTROL, unlisted,
         STATUS_DELETE_PENDING},
        {"ready", DEVFLAG_READY, FALSE, 0, IRP_MJ_DEVICE_CONTROL, unlisted,
         STATUS_INVALID_PARAMETER},
        {"open, not ready", 0, TRUE, 0, IRP_MJ_DEVICE_CONTROL, unlisted, STATUS_INVALID_PARAMETER},
        {"resident, not ready", 0, FALSE, 1, IRP_MJ_DEVICE_CONTROL, unlisted,
         STATUS_INVALID_PARAMETER},
        // Internal requests need the ready state without exception.
        {"internal, open", 0, TRUE, 1, IRP_MJ_INTERNAL_DEVICE_CONTROL,
         IOCTL_SERIAL_INTERNAL_CANCEL_WAIT_WAKE, STATUS_DELETE_PENDING},
        {"internal, ready", DEVFLAG_READY, FALSE, 0, IRP_MJ_INTERNAL_DEVICE_CONTROL,
         IOCTL_SERIAL_INTERNAL_CANCEL_WAIT_WAKE, STATUS_SUCCESS},
    };
    test::OnKernels([&] {
        Spine s;
        PDEVICE_OBJECT port = s.AddPort(u"COM5");
        ASSERT_NE(port, nullptr) << "the driver did not add the port";
        PPORT_EXTENSION p = PortExtension(port);
        for (const Admission& c : cases) {
            SCOPED_TRACE(c.what);
            // All cases share one port, so each one sets all three state fields and inherits
            // nothing from the case before it.
            p->usDeviceFlags = c.flags;
            p->bPortOpen = c.open;
            gDriverResident = c.resident;
            EXPECT_EQ(DeviceControl(port, c.code, c.major), c.expected);
            // Checked after every case, so a reference leaked on either the refused or the
            // admitted path is reported under the case that caused it.
            EXPECT_EQ(p->ulDispatchRefs, 0);
        }
        // gDriverResident is a global that outlives this Spine, so it is put back for the tests
        // that follow.
        gDriverResident = 0;
        p->bPortOpen = FALSE;
    });
}

struct CodeResult {
    UCHAR major;
    ULONG code;
    NTSTATUS expected;
};

TEST(Routing, CodesTheRouterAnswersItself) {
    const std::vector<CodeResult> cases = {
        {IRP_MJ_DEVICE_CONTROL, WIN2K_DUN_IOCTL, STATUS_NOT_SUPPORTED},
        {IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_GET_MODEM_CONTROL, STATUS_INVALID_PARAMETER},
        {IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_SET_MODEM_CONTROL, STATUS_INVALID_PARAMETER},
        {IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_CONFIG_SIZE, STATUS_INVALID_PARAMETER},
        {IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_SET_FIFO_CONTROL, STATUS_INVALID_PARAMETER},
        {IRP_MJ_DEVICE_CONTROL, 0x00222000, STATUS_INVALID_PARAMETER},
        {IRP_MJ_INTERNAL_DEVICE_CONTROL, IOCTL_SERIAL_INTERNAL_CANCEL_WAIT_WAKE, STATUS_SUCCESS},
        {IRP_MJ_INTERNAL_DEVICE_CONTROL, IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE, STATUS_NOT_SUPPORTED},
        {IRP_MJ_INTERNAL_DEVICE_CONTROL, IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS,
         STATUS_NOT_SUPPORTED},
        {IRP_MJ_INTERNAL_DEVICE_CONTROL, IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS,
         STATUS_NOT_SUPPORTED},
        {IRP_MJ_INTERNAL_DEVICE_CONTROL, IOCTL_SERIAL_SET_BREAK_OFF, STATUS_INVALID_PARAMETER},
    };
    test::OnKernels([&] {
        Spine s;
        PDEVICE_OBJECT port = s.AddPort(u"COM5");
        ASSERT_NE(port, nullptr) << "the driver did not add the port";
        // Ready admits both ordinary and internal device control, so each status below is the
        // router's answer and not a refusal at admission.
        PortExtension(port)->usDeviceFlags = DEVFLAG_READY;
        for (const CodeResult& c : cases) {
            SCOPED_TRACE(testing::Message() << "code 0x" << std::hex << c.code);
            EXPECT_EQ(DeviceControl(port, c.code, c.major), c.expected);
        }
        EXPECT_EQ(PortExtension(port)->ulDispatchRefs, 0);
    });
}

TEST(Routing, UnservedMajorFunctionsArePassedDown) {
    test::OnKernels([] {
        Spine s;
        PDEVICE_OBJECT port = s.AddPort(u"COM5");
        ASSERT_NE(port, nullptr) << "the driver did not add the port";
        PDEVICE_OBJECT fdo = PortExtension(port)->FunctionDeviceObject;
        EXPECT_EQ(DeviceControl(port, 0, IRP_MJ_FLUSH_BUFFERS), STATUS_SUCCESS);
        EXPECT_EQ(DeviceControl(fdo, 0, IRP_MJ_SYSTEM_CONTROL), STATUS_SUCCESS);
        // The counters are static, but the TestBus constructor zeroes them, so exactly one request
        // of each kind went down: the flush through the port device, the system control through
        // the FDO.
        EXPECT_EQ(spine::TestBus::requests[IRP_MJ_FLUSH_BUFFERS], 1);
        EXPECT_EQ(spine::TestBus::requests[IRP_MJ_SYSTEM_CONTROL], 1);
        EXPECT_EQ(PortExtension(port)->ulDispatchRefs, 0);
    });
}

TEST(Routing, EveryDeviceObjectOfAPortLeadsToIt) {
    test::OnKernels([] {
        Spine s;
        PDEVICE_OBJECT port = s.AddPort(u"COM5");
        ASSERT_NE(port, nullptr) << "the driver did not add the port";
        PPORT_EXTENSION p = PortExtension(port);
        PDEVICE_OBJECT first_fdo = p->FunctionDeviceObject;
        // The same port name again: a second FDO becomes the current one.
        ASSERT_EQ(s.AddPort(u"com5"), port);
        // AddPort looks the port up by its physical device, so getting the same port back shows
        // two things: the name matched regardless of case, and the port now refers to the second
        // device.
        PDEVICE_OBJECT second_fdo = p->FunctionDeviceObject;
        ASSERT_NE(first_fdo, second_fdo);

        EXPECT_EQ(ResolvePortDevice(port, PASSIVE_LEVEL), port);
        EXPECT_EQ(ResolvePortDevice(second_fdo, PASSIVE_LEVEL), port);
        // The first FDO is no longer the port's current one, yet it must still resolve.
        EXPECT_EQ(ResolvePortDevice(first_fdo, PASSIVE_LEVEL), port);
        EXPECT_EQ(ResolvePortDevice(s.bus.pdos[0], PASSIVE_LEVEL), nullptr);

        // As after a query-remove: no current FDO; requests on either FDO still get there.
        p->FunctionDeviceObject = nullptr;
        // Opens the port so that device control is admitted without the ready flag.
        p->bPortOpen = TRUE;
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        // The result is kept and checked only after the IRQL is lowered, so the test macro does
        // not run at DISPATCH_LEVEL.
        PDEVICE_OBJECT at_dispatch = ResolvePortDevice(second_fdo, DISPATCH_LEVEL);
        KeLowerIrql(old);
        EXPECT_EQ(at_dispatch, port);
        // STATUS_NOT_SUPPORTED is the router's own answer to this code, so it proves the request
        // arrived; a request without a port would end in STATUS_DELETE_PENDING.
        EXPECT_EQ(DeviceControl(first_fdo, WIN2K_DUN_IOCTL), STATUS_NOT_SUPPORTED);
        EXPECT_EQ(DeviceControl(second_fdo, WIN2K_DUN_IOCTL), STATUS_NOT_SUPPORTED);
        // FunctionDeviceObject may stay null: the teardown finds the FDOs by walking the driver's
        // device objects, not through this field.
        p->bPortOpen = FALSE;
    });
}

}  // namespace
