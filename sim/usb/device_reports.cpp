// The bus's reporting thread, at PASSIVE_LEVEL: tells the PnP manager that a device has gone,
// as a hub's worker would, so that the host controller never waits on PnP.
#include "sim/machine/machine.hpp"
#include "sim/usb/bus_state.hpp"

namespace yox::usb::detail {

void ReportGone(Bus& bus, BusDevice& device) {
    {
        BusLock lock(bus);
        bus.gone_reports.push_back(&device);
    }
    KeSetEvent(&bus.reports, IO_NO_INCREMENT, FALSE);
}

void RunReports(Bus& bus) {
    for (;;) {
        std::deque<BusDevice*> gone;
        {
            BusLock lock(bus);
            if (bus.stopping) {
                return;
            }
            gone.swap(bus.gone_reports);
        }
        for (BusDevice* d : gone) {
            d->report = bus.machine->Pnp().DeviceMissing(d->pdo);
            KeSetEvent(&d->reported, IO_NO_INCREMENT, FALSE);
        }
        KeWaitForSingleObject(&bus.reports, Executive, KernelMode, FALSE, nullptr);
    }
}

}  // namespace yox::usb::detail
