// Ports the driver keeps without a device: their device went without a query-remove (a failed
// start is followed by a plain remove), and they wait for a device to be added again.
#pragma once

#include <functional>

#include "core/driver_globals.h"
#include "core/port_extension.h"
#include "sim/machine/machine.hpp"
#include "yox/kernel/kernel.hpp"
#include "yox/kernel/objects.hpp"

namespace yox::test {

inline bool HasKeptPort() {
    for (PDEVICE_LIST_NODE n = gDeviceList; n != nullptr; n = n->pNext) {
        PPORT_EXTENSION p = PortExtension(n->PortDeviceObject);
        if (p->FunctionDeviceObject == nullptr && p->FdoChain == nullptr && !p->bPortOpen) {
            return true;
        }
    }
    return false;
}

// The driver keeps such a port by design, as it keeps every port in resident mode. So that the
// end-of-life checks judge what the run left behind, a world that ends with one (a test that
// stopped early, a start that failed) ends resident mode, adds a device again (new_pdo, with
// the world's setup), lets its InterruptThread reread the switch, and removes the device in
// order, which takes the port; a start that fails again keeps it again, so a few tries.
inline void ReleaseKeptPorts(sim::Machine& machine, PDRIVER_OBJECT driver,
                             const std::function<PDEVICE_OBJECT()>& new_pdo,
                             const sim::DeviceSetup& setup = {}) {
    if (driver == nullptr) {
        return;
    }
    if (gDriverResident != 0) {
        // A port still running rereads the switch; a read that fails is tried again.
        kernel::SetRegistryDword(machine.ServiceKey(), u"YoxDriverResident", 0);
        for (int polls = 0; polls < 4 && gDriverResident != 0 && gDeviceList != nullptr; ++polls) {
            kernel::Sleep(6 * kernel::kSecond);
        }
    }
    if (!HasKeptPort()) {
        return;
    }
    for (int tries = 0; tries < 8 && HasKeptPort(); ++tries) {
        PDEVICE_OBJECT pdo = new_pdo();
        if (pdo == nullptr) {
            return;
        }
        sim::PlugOutcome again = machine.Pnp().Plug(driver, pdo, setup);
        if (again.Started() && again.node != nullptr) {
            if (gDriverResident != 0) {
                kernel::Sleep(6 * kernel::kSecond);  // the switch is reread every five seconds
            }
            machine.Pnp().QueryRemoveAndRemove(*again.node);
        }
    }
}

}  // namespace yox::test
