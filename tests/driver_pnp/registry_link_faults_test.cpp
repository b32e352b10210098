// Registry and link failures against the driver: the add that depends on them ends with its
// status (the driver key's open with the failure, the port's name and link with
// STATUS_UNSUCCESSFUL), an optional value that cannot be read takes its default, and nothing is
// left behind (the verifier's end-of-life checks run at the end of each world).
#include <gtest/gtest.h>

#include "core/driver_globals.h"
#include "port_world.hpp"
#include "tests/support/kernel_fixture.hpp"
#include "yox/kernel/faults.hpp"

namespace {

using namespace yox;
using test::PortWorld;

TEST(RegistryAndLinkFaults, EachAddEndsWithItsStatusAndLeavesNothing) {
    struct Case {
        const char* what;
        kernel::FaultSite site;
        const char* within;
        NTSTATUS add_status;
    };
    const Case cases[] = {
        {"driver key open", kernel::FaultSite::kRegistryOpen, "ReadVendorConfig",
         STATUS_INSUFFICIENT_RESOURCES},
        {"device key open", kernel::FaultSite::kRegistryOpen, "CreatePortDevice",
         STATUS_UNSUCCESSFUL},
        {"port name read", kernel::FaultSite::kRegistryRead, "CreatePortDevice",
         STATUS_UNSUCCESSFUL},
        {"port link", kernel::FaultSite::kSymbolicLink, "CreatePortDevice", STATUS_UNSUCCESSFUL},
        {"an optional value", kernel::FaultSite::kRegistryRead, "ReadVendorConfig", STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::ForEachSeed([&c](uint64_t seed) {
            PortWorld w(seed, {}, false);
            kernel::FailNthWithin(c.site, c.within);
            w.plugged = w.Pnp().Plug(w.driver, w.pdo);
            EXPECT_EQ(w.plugged.add_status, c.add_status);
            if (c.add_status != STATUS_SUCCESS) {
                EXPECT_FALSE(w.plugged.Started());
                EXPECT_EQ(gDeviceList, nullptr);
                EXPECT_FALSE(test::LinkExists());
                return;
            }
            ASSERT_TRUE(w.plugged.Started());
            EXPECT_EQ(PortWorld::Open().status, STATUS_SUCCESS);
        });
    }
}

}  // namespace
