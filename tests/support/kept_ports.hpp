// Ports the driver keeps without a device: their device went without a query-remove (a failed
// start is followed by a plain remove), and they wait for a device to be added again.
#pragma once

#include <functional>

#include "core/driver_globals.h"
#include "core/port_extension.h"
#include "sim/machine/machine.hpp"

namespace yox::test {

inline bool HasKeptPort() {
    if (gDriverResident != 0) {
        return false;  // resident ports are kept on purpose, and their tests end resident mode
    }
    for (PDEVICE_LIST_NODE n = gDeviceList; n != nullptr; n = n->pNext) {
        PPORT_EXTENSION p = PortExtension(n->PortDeviceObject);
        if (p->FunctionDeviceObject == nullptr && p->FdoChain == nullptr && !p->bPortOpen) {
            return true;
        }
    }
    return false;
}

// The driver keeps such a port by design. So that the end-of-life checks judge what the run
// left behind, a world that ends with one adds a device again (new_pdo, with the world's setup)
// and removes it in order, which takes the port; a start that fails again keeps it again, so a
// few tries.
inline void ReleaseKeptPorts(sim::Machine& machine, PDRIVER_OBJECT driver,
                             const std::function<PDEVICE_OBJECT()>& new_pdo,
                             const sim::DeviceSetup& setup = {}) {
    for (int tries = 0; tries < 8 && driver != nullptr && HasKeptPort(); ++tries) {
        PDEVICE_OBJECT pdo = new_pdo();
        if (pdo == nullptr) {
            return;
        }
        sim::PlugOutcome again = machine.Pnp().Plug(driver, pdo, setup);
        if (again.Started() && again.node != nullptr) {
            machine.Pnp().QueryRemoveAndRemove(*again.node);
        }
    }
}

}  // namespace yox::test
