// A read side that cannot start: the open it was started for fails with the shortage, nothing of
// the threads stays recorded, and the next open starts them and receives.
#include <gtest/gtest.h>

#include "../support/kernel_fixture.hpp"
#include "read_world.hpp"
#include "yox/kernel/faults.hpp"

namespace yox {
namespace {

using test::ReadWorld;

TEST(ReadStart, AThreadThatCannotStartFailsTheOpenAndTheNextOpenReceives) {
    struct Case {
        const char* what;
        kernel::FaultSite site;
        const char* within;
    };
    const Case cases[] = {
        {"ReadThread not created", kernel::FaultSite::kThreadCreation, "StartReadThread"},
        {"ReadThread cannot allocate", kernel::FaultSite::kPoolAllocation, "ReadThread"},
        {"L2Thread not created", kernel::FaultSite::kThreadCreation, "ReadThread"},
        {"L2Thread cannot allocate", kernel::FaultSite::kPoolAllocation, "L2Thread"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::ForEachSeed([&c](uint64_t seed) {
            test::ReadWorldOptions o;
            o.open = false;
            ReadWorld w(seed, o);
            ASSERT_TRUE(w.Started()) << "the device did not start";
            kernel::FailNthWithin(c.site, c.within);
            sim::OpenResult failed = sim::File::Open(u"\\\\.\\COM5");
            EXPECT_EQ(failed.status, STATUS_INSUFFICIENT_RESOURCES);
            PPORT_EXTENSION port = ReadWorld::Port();
            EXPECT_EQ(port->pReadThread, nullptr);
            EXPECT_EQ(port->pL2Thread, nullptr);
            EXPECT_EQ(port->ulReadRecords, 0);
            EXPECT_FALSE(port->bPortOpen);

            w.Open();
            w.Send(test::Counting(10));
            EXPECT_EQ(test::Read(w.file, 10).bytes, test::Counting(10));
        });
    }
}

}  // namespace
}  // namespace yox
