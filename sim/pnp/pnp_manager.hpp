// The Plug and Play manager: builds a device's stack (its keys, the function driver's
// AddDevice, start) and sends every sequence Windows sends a device, each as one call that
// returns what happened, at PASSIVE_LEVEL on the calling thread. One operation at a time, or,
// when made concurrent, one at a time per device: operations on different devices called from
// different threads then run at once (a removal racing another device's arrival).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "sim/pnp/bus.hpp"
#include "sim/pnp/device_setup.hpp"
#include "sim/pnp/pnp_irp.hpp"

namespace yox::sim {

enum class DeviceState {
    kAddFailed,        // AddDevice failed: no stack was started
    kStarted,          // started, or stopped and started again
    kSurpriseRemoved,  // surprise removal sent, remove not yet
    kRemoved,          // remove sent; the PDO stays while its device is present
    kDeleted,          // the bus deleted the PDO
};

struct DeviceNode {
    PDEVICE_OBJECT pdo = nullptr;  // dangling once kDeleted
    PDRIVER_OBJECT bus_driver = nullptr;
    PDRIVER_OBJECT function_driver = nullptr;
    std::u16string instance_key;  // Enum\<hardware id>\<instance>
    std::u16string device_key;    // what IoOpenDeviceRegistryKey(PLUGPLAY_REGKEY_DEVICE) opens
    std::u16string driver_key;    // what IoOpenDeviceRegistryKey(PLUGPLAY_REGKEY_DRIVER) opens
    DeviceState state = DeviceState::kAddFailed;
    bool remove_deferred = false;  // gone, waiting for the last handle on its stack to close
    KEVENT gate{};                 // its operations one at a time, when concurrent
};

struct PnpOutcome {
    std::vector<PnpStep> steps;
    bool succeeded = false;  // the sequence did what it was asked to

    std::vector<UCHAR> Minors() const;
};

struct PlugOutcome {
    DeviceNode* node = nullptr;
    NTSTATUS add_status = STATUS_UNSUCCESSFUL;
    PnpOutcome start;  // the start, and the remove that follows a failed one

    bool Started() const { return start.succeeded; }
};

struct CapabilitiesOutcome {
    PnpStep step;
    DEVICE_CAPABILITIES capabilities{};
};

class PnpManager {
  public:
    PnpManager();
    ~PnpManager();
    PnpManager(const PnpManager&) = delete;
    PnpManager& operator=(const PnpManager&) = delete;

    // The bus that owns every PDO of bus_driver.
    void AddBus(PDRIVER_OBJECT bus_driver, Bus& bus);

    // Off by default. Set before the threads that race start.
    void SetConcurrent(bool concurrent) { concurrent_ = concurrent; }

    // Writes the device's keys and binds them to pdo, calls the function driver's AddDevice
    // with pdo, then sends IRP_MN_START_DEVICE; a failed start is followed by a remove.
    PlugOutcome Plug(PDRIVER_OBJECT function_driver, PDEVICE_OBJECT pdo,
                     const DeviceSetup& setup = {});

    // Query-stop, stop, start. A refused query is cancelled; a failed restart is removed.
    PnpOutcome StopAndRestart(DeviceNode& node);
    // Query-stop, then cancel-stop whatever the answer.
    PnpOutcome QueryStopThenCancel(DeviceNode& node);
    // Query-remove, remove; a refused query is cancelled. The PDO goes if its device is gone.
    PnpOutcome QueryRemoveAndRemove(DeviceNode& node);
    // Query-remove, then cancel-remove whatever the answer.
    PnpOutcome QueryRemoveThenCancel(DeviceNode& node);
    // Surprise removal alone; the remove is the caller's to send (Remove).
    PnpOutcome SurpriseRemove(DeviceNode& node);
    PnpOutcome Remove(DeviceNode& node);
    // A bus reports pdo's device gone: surprise removal if it was started, then remove at once,
    // or when the last handle open on a device of its stack closes.
    PnpOutcome DeviceMissing(PDEVICE_OBJECT pdo);

    // The record starts as Windows fills it (Size, the given Version, Address and UINumber
    // 0xFFFFFFFF, the rest zero).
    CapabilitiesOutcome QueryCapabilities(DeviceNode& node, USHORT version = 1);
    PnpStep QueryPnpDeviceState(DeviceNode& node);
    PnpStep QueryPower(DeviceNode& node, SYSTEM_POWER_STATE state,
                       POWER_ACTION action = PowerActionSleep);
    PnpStep SetPower(DeviceNode& node, SYSTEM_POWER_STATE state,
                     POWER_ACTION action = PowerActionSleep);
    PnpStep QueryPower(DeviceNode& node, DEVICE_POWER_STATE state);
    PnpStep SetPower(DeviceNode& node, DEVICE_POWER_STATE state);
    // Any other request; the caller owns whatever the answer points to.
    PnpStep Send(DeviceNode& node, UCHAR major, UCHAR minor,
                 const std::function<void(IO_STACK_LOCATION&)>& setup = {});

    DeviceNode* NodeOf(PDEVICE_OBJECT pdo);
    std::vector<DeviceNode*> Nodes();

    // Teardown: every device with a stack is removed (query-remove first), then every bus
    // deletes the PDOs it still has.
    void RemoveAll();

  private:
    class Gate;
    void SendInto(PnpOutcome& out, DeviceNode& node, UCHAR minor,
                  const std::function<void(IO_STACK_LOCATION&)>& setup = {});
    PnpStep SendPower(DeviceNode& node, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state,
                      POWER_ACTION action);
    void StartInto(PnpOutcome& out, DeviceNode& node);
    void RemoveInto(PnpOutcome& out, DeviceNode& node);
    void DeleteIfGone(DeviceNode& node);
    size_t OpenFilesOnStack(const DeviceNode& node) const;
    void SendDeferredRemoves();
    Bus* BusOf(const DeviceNode& node) const;
    DeviceNode& NodeFor(PDEVICE_OBJECT pdo, const DeviceSetup& setup);
    std::vector<DeviceNode*> NodesUnderGate();

    KEVENT gate_{};  // one PnP operation at a time; when concurrent, the table of nodes only
    bool concurrent_ = false;
    std::vector<std::unique_ptr<DeviceNode>> nodes_;
    std::map<PDRIVER_OBJECT, Bus*> buses_;
    std::map<std::u16string, std::u16string> driver_keys_;  // instance key -> driver key
    std::map<std::u16string, unsigned> next_instance_;      // hardware id -> next number
};

}  // namespace yox::sim
