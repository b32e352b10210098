/*
 * Builds the world a bus test runs in and does the USB set-up a function driver would do.
 * Construction loads the driver, plugs the model into the bus and starts the device; Configure
 * then turns the device's descriptors into pipe handles, and BuildTransfer puts such a handle into
 * a transfer URB. Configure has to come before the first transfer, because the handles come from
 * its select-configuration request.
 */
#include "bus_harness.hpp"

#include <vector>

#include "yox/kernel/io.hpp"

namespace yox::test {
namespace {

kernel::Options OptionsFor(uint64_t seed) {
    kernel::Options o;
    o.seed = seed;
    return o;
}

}  // namespace

BusHarness::BusHarness(uint64_t seed, usb::Timing timing, TestDevice::Options options)
    : BusHarness(seed, timing, std::make_shared<TestDevice>(options)) {}

BusHarness::BusHarness(uint64_t seed, usb::Timing timing,
                       std::shared_ptr<devices::UsbDevice> device)
    : BusHarness(OptionsFor(seed), timing, std::move(device)) {}

// The other constructors end here. The order matters: the bus needs the machine, the PDO comes
// from the bus, and the FDO can be read from AttachedDevice only after the start. A failed start
// is recorded without stopping construction.
BusHarness::BusHarness(kernel::Options options, usb::Timing timing,
                       std::shared_ptr<devices::UsbDevice> device)
    : machine(options), model(std::move(device)) {
    bus = std::make_unique<usb::UsbBus>(machine, usb::BusOptions{.timing = timing});
    driver = machine.LoadDriver(FunctionDriverEntry, u"usbtest").driver;
    pdo = bus->Plug(model);
    const sim::PlugOutcome plugged = machine.Pnp().Plug(driver, pdo);
    EXPECT_TRUE(plugged.Started());
    node = plugged.node;
    fdo = pdo->AttachedDevice;
}

BusHarness::~BusHarness() {
    // Runs in the destructor's body, so the bus and the model, which are members, still exist
    // during the teardown.
    machine.Teardown();
}

PDEVICE_OBJECT BusHarness::PlugAnother(std::shared_ptr<devices::UsbDevice> another) {
    PDEVICE_OBJECT other = bus->Plug(std::move(another));
    EXPECT_TRUE(machine.Pnp().Plug(driver, other).Started());
    return other;
}

Pipes BusHarness::Configure(ULONG max_transfer, PDEVICE_OBJECT target) {
    if (target == nullptr) {
        target = lower();
    }
    auto* urb = static_cast<PURB>(AllocateTestPool(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST)));
    auto read = [&](ULONG length) {
        auto* buffer = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(AllocateTestPool(length));
        UsbBuildGetDescriptorRequest(urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                     USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, buffer, nullptr,
                                     length, nullptr);
        EXPECT_EQ(SubmitUrb(target, urb).status, STATUS_SUCCESS);
        return buffer;
    };
    // The first read takes only the fixed header to learn wTotalLength, the second takes
    // everything: one interface with three 7-byte endpoints gives 9 + 9 + 21 = 39 bytes.
    PUSB_CONFIGURATION_DESCRIPTOR header = read(sizeof(USB_CONFIGURATION_DESCRIPTOR));
    PUSB_CONFIGURATION_DESCRIPTOR config = read(header->wTotalLength);
    FreeTestPool(header);
    FreeTestPool(urb);

    // The extra entry keeps a null InterfaceDescriptor, which ends the list for
    // USBD_CreateConfigurationRequestEx.
    std::vector<USBD_INTERFACE_LIST_ENTRY> list(config->bNumInterfaces + 1u);
    for (LONG i = 0; i < config->bNumInterfaces; ++i) {
        list[i].InterfaceDescriptor =
            USBD_ParseConfigurationDescriptorEx(config, config, i, 0, -1, -1, -1);
    }
    PURB select = USBD_CreateConfigurationRequestEx(config, list.data());
    // Interface points into the select URB, so the sizes must be set after the URB is created and
    // before it is sent.
    for (size_t i = 0; i + 1 < list.size(); ++i) {
        for (ULONG j = 0; j < list[i].Interface->NumberOfPipes; ++j) {
            list[i].Interface->Pipes[j].MaximumTransferSize = max_transfer;
        }
    }
    EXPECT_EQ(SubmitUrb(target, select).status, STATUS_SUCCESS);
    Pipes pipes;
    pipes.configuration = select->UrbSelectConfiguration.ConfigurationHandle;
    // The handles are valid only after the select, and are copied out before the URB that holds
    // them is freed. A later pipe of the same kind replaces an earlier one.
    for (size_t i = 0; i + 1 < list.size(); ++i) {
        for (ULONG j = 0; j < list[i].Interface->NumberOfPipes; ++j) {
            const USBD_PIPE_INFORMATION& p = list[i].Interface->Pipes[j];
            const bool in = USBD_PIPE_DIRECTION_IN(&p) != 0;
            if (p.PipeType == UsbdPipeTypeInterrupt) {
                pipes.interrupt_in = p;
            } else {
                (in ? pipes.bulk_in : pipes.bulk_out) = p;
            }
        }
    }
    ExFreePool(select);
    FreeTestPool(config);
    return pipes;
}

void BuildTransfer(PURB urb, USBD_PIPE_HANDLE pipe, void* buffer, ULONG length, ULONG flags) {
    UsbBuildInterruptOrBulkTransferRequest(urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER),
                                           pipe, buffer, nullptr, length, flags, nullptr);
}

}  // namespace yox::test
