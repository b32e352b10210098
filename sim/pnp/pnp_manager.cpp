#include "sim/pnp/pnp_manager.hpp"

#include <cstdio>
#include <optional>

#include "sim/app/open_files.hpp"
#include "sim/machine/registry_paths.hpp"
#include "yox/kernel/io.hpp"
#include "yox/kernel/objects.hpp"
#include "yox/kernel/verifier.hpp"

namespace yox::sim {

// The whole manager; when it is concurrent and a node is named, that node's operations only.
class PnpManager::Gate {
  public:
    explicit Gate(PnpManager& m, DeviceNode* node = nullptr)
        : event_(m.concurrent_ && node != nullptr ? &node->gate : &m.gate_) {
        KeWaitForSingleObject(event_, Executive, KernelMode, FALSE, nullptr);
    }
    ~Gate() { KeSetEvent(event_, IO_NO_INCREMENT, FALSE); }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

  private:
    PKEVENT event_;
};

std::vector<UCHAR> PnpOutcome::Minors() const {
    std::vector<UCHAR> minors;
    for (const auto& s : steps) {
        minors.push_back(s.minor);
    }
    return minors;
}

PnpManager::PnpManager() {
    KeInitializeEvent(&gate_, SynchronizationEvent, TRUE);
    SetFileClosedObserver([this] { SendDeferredRemoves(); });
}

PnpManager::~PnpManager() {
    SetFileClosedObserver({});
}

void PnpManager::AddBus(PDRIVER_OBJECT bus_driver, Bus& bus) {
    buses_[bus_driver] = &bus;
}

Bus* PnpManager::BusOf(const DeviceNode& node) const {
    auto it = buses_.find(node.bus_driver);
    return it == buses_.end() ? nullptr : it->second;
}

DeviceNode* PnpManager::NodeOf(PDEVICE_OBJECT pdo) {
    for (auto& n : nodes_) {
        if (n->pdo == pdo && n->state != DeviceState::kDeleted) {
            return n.get();
        }
    }
    return nullptr;
}

std::vector<DeviceNode*> PnpManager::Nodes() {
    std::vector<DeviceNode*> out;
    for (auto& n : nodes_) {
        out.push_back(n.get());
    }
    return out;
}

DeviceNode& PnpManager::NodeFor(PDEVICE_OBJECT pdo, const DeviceSetup& setup) {
    DeviceNode* node = NodeOf(pdo);
    if (node == nullptr) {
        nodes_.push_back(std::make_unique<DeviceNode>());
        node = nodes_.back().get();
        KeInitializeEvent(&node->gate, SynchronizationEvent, TRUE);
        node->pdo = pdo;
        node->bus_driver = pdo->DriverObject;
    }
    if (setup.instance.empty() && !node->instance_key.empty()) {
        return *node;  // the same device enabled again keeps its keys
    }
    std::u16string instance = setup.instance;
    if (instance.empty()) {
        instance = kernel::U16(std::to_string(next_instance_[setup.hardware_id]++));
    }
    node->instance_key = std::u16string(kEnumKey) + u"\\" + setup.hardware_id + u"\\" + instance;
    node->device_key = node->instance_key + u"\\Device Parameters";
    auto [it, fresh] = driver_keys_.try_emplace(node->instance_key);
    if (fresh) {
        std::string index = std::to_string(driver_keys_.size() - 1);
        index.insert(0, 4 - std::min<size_t>(index.size(), 4), '0');
        it->second = std::u16string(kModemClassKey) + u"\\" + kernel::U16(index);
    }
    node->driver_key = it->second;
    return *node;
}

void PnpManager::SendInto(PnpOutcome& out, DeviceNode& node, UCHAR minor,
                          const std::function<void(IO_STACK_LOCATION&)>& setup) {
    out.steps.push_back(SendPnpIrp(node.pdo, IRP_MJ_PNP, minor, setup));
}

void PnpManager::StartInto(PnpOutcome& out, DeviceNode& node) {
    SendInto(out, node, IRP_MN_START_DEVICE, [](IO_STACK_LOCATION& s) {
        // A USB function has no hardware resources of its own.
        s.Parameters.StartDevice.AllocatedResources = nullptr;
        s.Parameters.StartDevice.AllocatedResourcesTranslated = nullptr;
    });
    out.succeeded = out.steps.back().Succeeded();
    if (out.succeeded) {
        node.state = DeviceState::kStarted;
    } else {
        // Windows removes a device whose start failed.
        RemoveInto(out, node);
    }
}

void PnpManager::RemoveInto(PnpOutcome& out, DeviceNode& node) {
    SendInto(out, node, IRP_MN_REMOVE_DEVICE);
    node.state = DeviceState::kRemoved;
    node.remove_deferred = false;
    if (node.pdo->AttachedDevice != nullptr) {
        kernel::Violation("a device is still attached to the PDO after IRP_MN_REMOVE_DEVICE",
                          kernel::ObjectName(node.pdo->AttachedDevice));
    }
    DeleteIfGone(node);
}

void PnpManager::DeleteIfGone(DeviceNode& node) {
    Bus* bus = BusOf(node);
    if (bus != nullptr && !bus->IsPresent(node.pdo)) {
        bus->DeletePdo(node.pdo);
        node.state = DeviceState::kDeleted;
    }
}

size_t PnpManager::OpenFilesOnStack(const DeviceNode& node) const {
    std::vector<PDEVICE_OBJECT> stack;
    for (PDEVICE_OBJECT d = node.pdo; d != nullptr; d = d->AttachedDevice) {
        stack.push_back(d);
    }
    return OpenFilesOn(stack);
}

PlugOutcome PnpManager::Plug(PDRIVER_OBJECT function_driver, PDEVICE_OBJECT pdo,
                             const DeviceSetup& setup) {
    std::optional<Gate> gate;
    gate.emplace(*this);
    DeviceNode& node = NodeFor(pdo, setup);
    if (concurrent_) {
        gate.reset();
        gate.emplace(*this, &node);
    }
    node.function_driver = function_driver;
    WriteDeviceKeys(setup, node.device_key, node.driver_key);
    kernel::SetDeviceRegistryKeys(pdo, setup.has_device_key ? node.device_key : u"",
                                  setup.has_driver_key ? node.driver_key : u"");
    PlugOutcome out;
    out.node = &node;
    if (function_driver == nullptr) {
        // The driver never loaded (its entry failed): the device stays without one.
        std::fprintf(stderr, "PnP manager: no function driver for the device (its entry failed)\n");
        node.state = DeviceState::kAddFailed;
        return out;
    }
    PDRIVER_ADD_DEVICE add = function_driver->DriverExtension->AddDevice;
    out.add_status = add != nullptr ? add(function_driver, pdo) : STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(out.add_status)) {
        node.state = DeviceState::kAddFailed;
        return out;
    }
    StartInto(out.start, node);
    return out;
}

PnpOutcome PnpManager::StopAndRestart(DeviceNode& node) {
    Gate gate(*this, &node);
    PnpOutcome out;
    SendInto(out, node, IRP_MN_QUERY_STOP_DEVICE);
    if (!out.steps.back().Succeeded()) {
        SendInto(out, node, IRP_MN_CANCEL_STOP_DEVICE);
        return out;
    }
    SendInto(out, node, IRP_MN_STOP_DEVICE);
    PnpOutcome start;
    StartInto(start, node);
    out.steps.insert(out.steps.end(), start.steps.begin(), start.steps.end());
    out.succeeded = start.succeeded;
    return out;
}

PnpOutcome PnpManager::QueryStopThenCancel(DeviceNode& node) {
    Gate gate(*this, &node);
    PnpOutcome out;
    SendInto(out, node, IRP_MN_QUERY_STOP_DEVICE);
    out.succeeded = out.steps.back().Succeeded();
    SendInto(out, node, IRP_MN_CANCEL_STOP_DEVICE);
    return out;
}

PnpOutcome PnpManager::QueryRemoveAndRemove(DeviceNode& node) {
    Gate gate(*this, &node);
    PnpOutcome out;
    SendInto(out, node, IRP_MN_QUERY_REMOVE_DEVICE);
    if (!out.steps.back().Succeeded()) {
        SendInto(out, node, IRP_MN_CANCEL_REMOVE_DEVICE);
        return out;
    }
    RemoveInto(out, node);
    out.succeeded = true;
    return out;
}

PnpOutcome PnpManager::QueryRemoveThenCancel(DeviceNode& node) {
    Gate gate(*this, &node);
    PnpOutcome out;
    SendInto(out, node, IRP_MN_QUERY_REMOVE_DEVICE);
    out.succeeded = out.steps.back().Succeeded();
    SendInto(out, node, IRP_MN_CANCEL_REMOVE_DEVICE);
    return out;
}

PnpOutcome PnpManager::SurpriseRemove(DeviceNode& node) {
    Gate gate(*this, &node);
    PnpOutcome out;
    SendInto(out, node, IRP_MN_SURPRISE_REMOVAL);
    node.state = DeviceState::kSurpriseRemoved;
    out.succeeded = true;  // a surprise removal cannot be refused
    return out;
}

PnpOutcome PnpManager::Remove(DeviceNode& node) {
    Gate gate(*this, &node);
    PnpOutcome out;
    RemoveInto(out, node);
    out.succeeded = true;
    return out;
}

PnpOutcome PnpManager::DeviceMissing(PDEVICE_OBJECT pdo) {
    std::optional<Gate> gate;
    gate.emplace(*this);
    DeviceNode* node = NodeOf(pdo);
    if (node == nullptr) {
        // A PDO no driver was ever added to still gets its last remove.
        node = &NodeFor(pdo, DeviceSetup{});
        node->state = DeviceState::kRemoved;
    }
    if (concurrent_) {
        gate.reset();
        gate.emplace(*this, node);
    }
    PnpOutcome out;
    out.succeeded = true;
    switch (node->state) {
        case DeviceState::kStarted:
            SendInto(out, *node, IRP_MN_SURPRISE_REMOVAL);
            node->state = DeviceState::kSurpriseRemoved;
            [[fallthrough]];
        case DeviceState::kSurpriseRemoved:
            if (OpenFilesOnStack(*node) != 0) {
                node->remove_deferred = true;
                break;
            }
            RemoveInto(out, *node);
            break;
        case DeviceState::kAddFailed:
        case DeviceState::kRemoved:
            RemoveInto(out, *node);
            break;
        case DeviceState::kDeleted:
            break;
    }
    return out;
}

std::vector<DeviceNode*> PnpManager::NodesUnderGate() {
    Gate gate(*this);
    return Nodes();
}

void PnpManager::SendDeferredRemoves() {
    std::optional<Gate> whole;
    if (!concurrent_) {
        whole.emplace(*this);
    }
    for (DeviceNode* n : concurrent_ ? NodesUnderGate() : Nodes()) {
        std::optional<Gate> own;
        if (concurrent_) {
            own.emplace(*this, n);
        }
        if (n->remove_deferred && OpenFilesOnStack(*n) == 0) {
            PnpOutcome out;
            RemoveInto(out, *n);
        }
    }
}

CapabilitiesOutcome PnpManager::QueryCapabilities(DeviceNode& node, USHORT version) {
    Gate gate(*this, &node);
    CapabilitiesOutcome out;
    out.capabilities.Size = sizeof(DEVICE_CAPABILITIES);
    out.capabilities.Version = version;
    out.capabilities.Address = 0xFFFFFFFF;
    out.capabilities.UINumber = 0xFFFFFFFF;
    out.step =
        SendPnpIrp(node.pdo, IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES, [&](IO_STACK_LOCATION& s) {
            s.Parameters.DeviceCapabilities.Capabilities = &out.capabilities;
        });
    return out;
}

PnpStep PnpManager::QueryPnpDeviceState(DeviceNode& node) {
    Gate gate(*this, &node);
    return SendPnpIrp(node.pdo, IRP_MJ_PNP, IRP_MN_QUERY_PNP_DEVICE_STATE);
}

PnpStep PnpManager::SendPower(DeviceNode& node, UCHAR minor, POWER_STATE_TYPE type,
                              POWER_STATE state, POWER_ACTION action) {
    Gate gate(*this, &node);
    return SendPnpIrp(node.pdo, IRP_MJ_POWER, minor, [&](IO_STACK_LOCATION& s) {
        s.Parameters.Power.SystemContext = 0;
        s.Parameters.Power.Type = type;
        s.Parameters.Power.State = state;
        s.Parameters.Power.ShutdownType = action;
    });
}

PnpStep PnpManager::QueryPower(DeviceNode& node, SYSTEM_POWER_STATE state, POWER_ACTION action) {
    POWER_STATE p;
    p.SystemState = state;
    return SendPower(node, IRP_MN_QUERY_POWER, SystemPowerState, p, action);
}

PnpStep PnpManager::SetPower(DeviceNode& node, SYSTEM_POWER_STATE state, POWER_ACTION action) {
    POWER_STATE p;
    p.SystemState = state;
    return SendPower(node, IRP_MN_SET_POWER, SystemPowerState, p, action);
}

PnpStep PnpManager::QueryPower(DeviceNode& node, DEVICE_POWER_STATE state) {
    POWER_STATE p;
    p.DeviceState = state;
    return SendPower(node, IRP_MN_QUERY_POWER, DevicePowerState, p, PowerActionNone);
}

PnpStep PnpManager::SetPower(DeviceNode& node, DEVICE_POWER_STATE state) {
    POWER_STATE p;
    p.DeviceState = state;
    return SendPower(node, IRP_MN_SET_POWER, DevicePowerState, p, PowerActionNone);
}

PnpStep PnpManager::Send(DeviceNode& node, UCHAR major, UCHAR minor,
                         const std::function<void(IO_STACK_LOCATION&)>& setup) {
    Gate gate(*this, &node);
    return SendPnpIrp(node.pdo, major, minor, setup);
}

void PnpManager::RemoveAll() {
    // Teardown comes after every racing operation: one at a time again.
    concurrent_ = false;
    Gate gate(*this);
    for (auto& n : nodes_) {
        PnpOutcome out;
        switch (n->state) {
            case DeviceState::kStarted:
                SendInto(out, *n, IRP_MN_QUERY_REMOVE_DEVICE);
                if (!out.steps.back().Succeeded()) {
                    // The machine is going away whatever the driver thinks.
                    SendInto(out, *n, IRP_MN_CANCEL_REMOVE_DEVICE);
                    SendInto(out, *n, IRP_MN_SURPRISE_REMOVAL);
                }
                RemoveInto(out, *n);
                break;
            case DeviceState::kSurpriseRemoved:
                RemoveInto(out, *n);
                break;
            default:
                break;
        }
    }
    for (auto& [driver, bus] : buses_) {
        for (PDEVICE_OBJECT pdo : bus->Children()) {
            bus->DeletePdo(pdo);
            if (DeviceNode* n = NodeOf(pdo)) {
                n->state = DeviceState::kDeleted;
            }
        }
    }
}

}  // namespace yox::sim
