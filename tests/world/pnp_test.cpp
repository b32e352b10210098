// The PnP manager as the driver sees it: what it is sent, in which order, with which answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim/app/file.hpp"
#include "tests/support/kernel_fixture.hpp"
#include "world_fixture.hpp"
#include "yox/kernel/objects.hpp"

namespace {

using namespace yox;
using sim::DeviceState;
using test::Echo;
using test::EchoWorld;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

TEST(Pnp, PlugWritesTheKeysCallsAddDeviceAndStarts) {
    test::ForEachSeed(
        [](uint64_t seed) {
            EchoWorld w(seed, false);
            sim::DeviceSetup setup;
            setup.port_name = u"COM7";
            setup.config = 0x60;
            setup.device_values.push_back(sim::RegistryValue::Dword(u"Extra", 3));
            setup.driver_values.push_back(sim::RegistryValue::String(u"Note", u"hi"));
            auto plugged = w.Pnp().Plug(w.driver, w.pdo, setup);
            EXPECT_EQ(plugged.add_status, STATUS_SUCCESS);
            ASSERT_TRUE(plugged.Started());
            EXPECT_THAT(Echo::Log(), ElementsAre("entry", "add", "start"));
            const sim::DeviceNode& node = *plugged.node;
            EXPECT_EQ(node.state, DeviceState::kStarted);
            EXPECT_EQ(kernel::GetRegistryString(node.device_key, u"PortName"), u"COM7");
            EXPECT_EQ(kernel::GetRegistryDword(node.device_key, u"Extra"), 3u);
            EXPECT_EQ(kernel::GetRegistryString(node.driver_key, u"DriverVersion"), u"1.0.0.0");
            EXPECT_EQ(kernel::GetRegistryDword(node.driver_key, u"YoxDriverConfig"), 0x60u);
            EXPECT_FALSE(kernel::GetRegistryDword(node.driver_key, u"YoxDriverL2Buffers"));
            EXPECT_EQ(kernel::GetRegistryString(node.driver_key, u"Note"), u"hi");
            EXPECT_NE(node.device_key, node.driver_key);
            // The driver found both through IoOpenDeviceRegistryKey.
            EXPECT_EQ(Echo::config_seen, 0x60u);
            EXPECT_EQ(sim::File::Open(u"COM7").status, STATUS_SUCCESS);
            // The start went down to the PDO, which answered it.
            auto received = w.Bus().ReceivedBy(w.pdo);
            ASSERT_EQ(received.size(), 1u);
            EXPECT_EQ(received[0].minor, IRP_MN_START_DEVICE);
        },
        1);
}

// Without a port name, or without a device key at all, the echo driver's AddDevice fails; the
// device is never started and its PDO goes at teardown.
TEST(Pnp, AFailedAddDeviceIsNotStarted) {
    for (const bool has_key : {true, false}) {
        test::ForEachSeed(
            [&](uint64_t seed) {
                EchoWorld w(seed, false);
                sim::DeviceSetup setup;
                setup.port_name.reset();
                setup.has_device_key = has_key;
                auto plugged = w.Pnp().Plug(w.driver, w.pdo, setup);
                EXPECT_EQ(plugged.add_status, STATUS_UNSUCCESSFUL);
                EXPECT_FALSE(plugged.Started());
                EXPECT_TRUE(plugged.start.steps.empty());
                EXPECT_EQ(plugged.node->state, DeviceState::kAddFailed);
                EXPECT_EQ(kernel::RegistryKeyExists(plugged.node->device_key), has_key);
                EXPECT_THAT(Echo::Log(), ElementsAre("entry", "add"));
            },
            1);
    }
}

// A driver whose entry failed is no driver object at all: a plug for it is refused, not crashed.
TEST(Pnp, APlugForADriverThatNeverLoadedIsRefused) {
    test::ForEachSeed(
        [](uint64_t seed) {
            EchoWorld w(seed, false);
            auto plugged = w.Pnp().Plug(nullptr, w.pdo);
            EXPECT_EQ(plugged.add_status, STATUS_UNSUCCESSFUL);
            EXPECT_FALSE(plugged.Started());
            EXPECT_EQ(plugged.node->state, DeviceState::kAddFailed);
        },
        1);
}

TEST(Pnp, ARequestNobodyAnswersKeepsStatusNotSupported) {
    test::ForEachSeed(
        [](uint64_t seed) {
            EchoWorld w(seed);
            const sim::PnpStep step = w.Pnp().Send(
                *w.node, IRP_MJ_PNP, IRP_MN_QUERY_ID,
                [](IO_STACK_LOCATION& s) { s.Parameters.QueryId.IdType = BusQueryDeviceID; });
            EXPECT_EQ(step.status, STATUS_NOT_SUPPORTED);
            EXPECT_EQ(step.information, 0u);
            EXPECT_EQ(w.Pnp().QueryPnpDeviceState(*w.node).status, STATUS_NOT_SUPPORTED);
        },
        1);
}

TEST(Pnp, AFailedStartIsFollowedByRemove) {
    struct Case {
        NTSTATUS driver_start;
        NTSTATUS bus_start;
    };
    for (const Case c : {Case{STATUS_UNSUCCESSFUL, STATUS_SUCCESS},
                         Case{STATUS_SUCCESS, STATUS_INSUFFICIENT_RESOURCES}}) {
        test::ForEachSeed(
            [&](uint64_t seed) {
                EchoWorld w(seed, false);
                Echo::start_status = c.driver_start;
                sim::PdoOptions options;
                options.start_status = c.bus_start;
                PDEVICE_OBJECT pdo = w.Bus().CreatePdo(options);
                auto plugged = w.Pnp().Plug(w.driver, pdo);
                EXPECT_FALSE(plugged.Started());
                EXPECT_THAT(plugged.start.Minors(),
                            ElementsAre(IRP_MN_START_DEVICE, IRP_MN_REMOVE_DEVICE));
                EXPECT_THAT(Echo::Log(), ElementsAre("entry", "add", "start", "remove"));
                EXPECT_EQ(plugged.node->state, DeviceState::kRemoved);
                EXPECT_TRUE(w.Bus().Exists(pdo));  // still there, only without a driver
            },
            1);
    }
}

struct Sequence {
    const char* name;
    std::function<sim::PnpOutcome(EchoWorld&)> run;
    std::vector<std::string> driver_saw;
    bool succeeded;
    DeviceState state;
    bool pdo_exists;
};

TEST(Pnp, SequencesAsTheDriverSeesThem) {
    const Sequence sequences[] = {
        {"stop and restart",
         [](EchoWorld& w) { return w.Pnp().StopAndRestart(*w.node); },
         {"query-stop", "stop", "start"},
         true,
         DeviceState::kStarted,
         true},
        {"refused query-stop is cancelled",
         [](EchoWorld& w) {
             Echo::refuse_query_stop = true;
             return w.Pnp().StopAndRestart(*w.node);
         },
         {"query-stop", "cancel-stop"},
         false,
         DeviceState::kStarted,
         true},
        {"query-stop then cancel",
         [](EchoWorld& w) { return w.Pnp().QueryStopThenCancel(*w.node); },
         {"query-stop", "cancel-stop"},
         true,
         DeviceState::kStarted,
         true},
        {"query-remove and remove",
         [](EchoWorld& w) { return w.Pnp().QueryRemoveAndRemove(*w.node); },
         {"query-remove", "remove"},
         true,
         DeviceState::kRemoved,
         true},
        {"refused query-remove is cancelled",
         [](EchoWorld& w) {
             auto open = sim::File::Open(u"COM5");  // the echo driver refuses while open
             return w.Pnp().QueryRemoveAndRemove(*w.node);
         },
         {"create", "query-remove", "cancel-remove", "cleanup", "close"},
         false,
         DeviceState::kStarted,
         true},
        {"query-remove then cancel",
         [](EchoWorld& w) { return w.Pnp().QueryRemoveThenCancel(*w.node); },
         {"query-remove", "cancel-remove"},
         true,
         DeviceState::kStarted,
         true},
        {"surprise removal, remove later",
         [](EchoWorld& w) {
             w.Bus().Detach(w.pdo);
             auto out = w.Pnp().SurpriseRemove(*w.node);
             EXPECT_EQ(w.node->state, DeviceState::kSurpriseRemoved);
             auto removed = w.Pnp().Remove(*w.node);
             out.steps.insert(out.steps.end(), removed.steps.begin(), removed.steps.end());
             return out;
         },
         {"surprise-removal", "remove"},
         true,
         DeviceState::kDeleted,
         false},
        {"unplugged",
         [](EchoWorld& w) { return w.Bus().Unplug(w.pdo); },
         {"surprise-removal", "remove"},
         true,
         DeviceState::kDeleted,
         false},
    };
    for (const Sequence& s : sequences) {
        SCOPED_TRACE(s.name);
        test::ForEachSeed(
            [&](uint64_t seed) {
                EchoWorld w(seed);
                Echo::ClearLog();
                const sim::PnpOutcome out = s.run(w);
                EXPECT_THAT(Echo::Log(), ElementsAreArray(s.driver_saw));
                EXPECT_EQ(out.succeeded, s.succeeded);
                // Only a refused query fails; everything after it succeeds.
                for (size_t i = 0; i < out.steps.size(); ++i) {
                    const bool refused = !s.succeeded && i == 0;
                    EXPECT_EQ(NT_SUCCESS(out.steps[i].status), !refused) << i;
                }
                EXPECT_EQ(w.node->state, s.state);
                EXPECT_EQ(w.Bus().Exists(w.pdo), s.pdo_exists);
                Echo::refuse_query_stop = false;
            },
            2);
    }
}

// A device removed while present keeps its PDO; enabled again, it has the keys it had.
TEST(Pnp, ADeviceRemovedWhilePresentCanBeAddedAgain) {
    test::ForEachSeed(
        [](uint64_t seed) {
            EchoWorld w(seed);
            const std::u16string device_key = w.node->device_key;
            kernel::SetRegistryDword(w.node->driver_key, u"Kept", 9);
            ASSERT_TRUE(w.Pnp().QueryRemoveAndRemove(*w.node).succeeded);
            auto again = w.Pnp().Plug(w.driver, w.pdo);
            ASSERT_TRUE(again.Started());
            EXPECT_EQ(again.node, w.node);
            EXPECT_EQ(again.node->device_key, device_key);
            EXPECT_EQ(kernel::GetRegistryDword(again.node->driver_key, u"Kept"), 9u);
            EXPECT_EQ(sim::File::Open(u"COM5").status, STATUS_SUCCESS);
        },
        1);
}

TEST(Pnp, CapabilitiesByVersion) {
    test::ForEachSeed(
        [](uint64_t seed) {
            EchoWorld w(seed);
            auto v1 = w.Pnp().QueryCapabilities(*w.node, 1);
            EXPECT_EQ(v1.step.status, STATUS_SUCCESS);
            EXPECT_EQ(v1.capabilities.Size, sizeof(DEVICE_CAPABILITIES));
            EXPECT_EQ(v1.capabilities.Version, 1);
            EXPECT_EQ(v1.capabilities.Removable, 1u);          // from the bus
            EXPECT_EQ(v1.capabilities.SurpriseRemovalOK, 1u);  // from the function driver
            EXPECT_EQ(v1.capabilities.DeviceState[PowerSystemWorking], PowerDeviceD0);
            // The bus refuses a record it does not know; nothing is filled in.
            auto v0 = w.Pnp().QueryCapabilities(*w.node, 0);
            EXPECT_EQ(v0.step.status, STATUS_UNSUCCESSFUL);
            EXPECT_EQ(v0.capabilities.SurpriseRemovalOK, 0u);
            EXPECT_EQ(v0.capabilities.Address, 0xFFFFFFFFu);
        },
        1);
}

TEST(Pnp, PowerRequestsReachTheStack) {
    test::ForEachSeed(
        [](uint64_t seed) {
            EchoWorld w(seed);
            Echo::ClearLog();
            EXPECT_EQ(w.Pnp().QueryPower(*w.node, PowerSystemSleeping3).status, STATUS_SUCCESS);
            EXPECT_EQ(w.Pnp().SetPower(*w.node, PowerSystemSleeping3).status, STATUS_SUCCESS);
            EXPECT_EQ(w.Pnp().SetPower(*w.node, PowerDeviceD3).status, STATUS_SUCCESS);
            EXPECT_EQ(w.Pnp().SetPower(*w.node, PowerSystemWorking).status, STATUS_SUCCESS);
            EXPECT_THAT(Echo::Log(),
                        ElementsAre("power query", "power set", "power set", "power set"));
            auto received = w.Bus().ReceivedBy(w.pdo);
            ASSERT_EQ(received.size(), 5u);  // after the start
            EXPECT_EQ(received[1].major, IRP_MJ_POWER);
            EXPECT_EQ(received[1].minor, IRP_MN_QUERY_POWER);
        },
        1);
}

// Unplugged while a handle is open on its stack and a read pends: the read ends at the
// surprise removal, the remove waits for the last close, then the PDO goes.
TEST(Pnp, UnpluggedWhileOpenIsRemovedAtTheLastClose) {
    test::ForEachSeed([](uint64_t seed) {
        EchoWorld w(seed);
        auto opened = sim::File::Open(u"\\\\.\\COM5");
        ASSERT_EQ(opened.status, STATUS_SUCCESS);
        auto read = opened.file.StartRead(4);
        Echo::ClearLog();
        const sim::PnpOutcome out = w.Bus().Unplug(w.pdo);
        EXPECT_THAT(out.Minors(), ElementsAre(IRP_MN_SURPRISE_REMOVAL));
        EXPECT_EQ(read->Wait().status, STATUS_DELETE_PENDING);
        EXPECT_EQ(w.node->state, DeviceState::kSurpriseRemoved);
        EXPECT_TRUE(w.node->remove_deferred);
        EXPECT_EQ(opened.file.Write(std::vector<uint8_t>{1}).status, STATUS_DELETE_PENDING);
        opened.file.Close();
        EXPECT_THAT(Echo::Log(),
                    ElementsAre("surprise-removal", "write", "cleanup", "close", "remove"));
        EXPECT_EQ(w.node->state, DeviceState::kDeleted);
        EXPECT_FALSE(w.Bus().Exists(w.pdo));
    });
}

}  // namespace
