// The default session as `make run` starts it, and its variants over the options.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "program_run.hpp"
#include "yox/kernel/seeds.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using yox::test::RunYoxsim;

TEST(Session, EveryStepPassesFromTheLoadBannerToTheUnloadBanner) {
    // The seeds pick other interleavings of the driver's threads under the same story.
    for (uint64_t seed : yox::kernel::SeedsFromEnvironment()) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const auto run = RunYoxsim({"--seed", std::to_string(seed)});
        EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
        EXPECT_THAT(run.out, HasSubstr("| Device Type: MODEMTYPE_CDC |"));
        EXPECT_THAT(run.out, HasSubstr("\n  ok   AT -> OK\n"));
        EXPECT_THAT(run.out, HasSubstr("\n  ok   ATD*99# -> CONNECT\n"));
        EXPECT_THAT(run.out, HasSubstr("bytes from the far end, byte for byte"));
        EXPECT_THAT(run.out, HasSubstr("Driver(2) Unloaded by System"));
        EXPECT_THAT(run.out, Not(HasSubstr("FAIL")));
        EXPECT_THAT(run.out, HasSubstr("steps ok\n"));
    }
}

TEST(Session, TheProgramSeesTheModemGoAndTheDriverUnloadsClean) {
    const auto run = RunYoxsim({});
    for (const char* step :
         {"CreateFile \\\\.\\COM5", "SetCommState 115200 8N1", "the modem sees DTR and RTS on",
          "WaitCommEvent ends: EV_DSR", "GetCommModemStatus: DSR off",
          "EscapeCommFunction SETDTR refused", "\\??\\COM5 is gone",
          "the driver printed its unload banner", "verifier: every rule held"}) {
        EXPECT_THAT(run.out, HasSubstr(std::string("  ok   ") + step)) << run.out;
    }
}

TEST(Session, TheSameSeedGivesTheSameTranscript) {
    const auto first = RunYoxsim({"--seed", "7"});
    const auto second = RunYoxsim({"--seed", "7"});
    EXPECT_EQ(first.out, second.out);
}

TEST(Session, PassesForEveryModelAndBusSpeed) {
    const std::vector<std::vector<std::string>> cases = {
        {"--model", "diag"},
        {"--speed", "high"},
        {"--speed", "instant", "--port", "COM12"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.front() + " " + args[1]);
        const auto run = RunYoxsim(args);
        EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
        EXPECT_THAT(run.out, Not(HasSubstr("FAIL")));
    }
}

TEST(Session, TheConfigurationDumpAppearsWhenTheDebugLevelAsks) {
    const std::string dump = "Vendor Config Info";
    EXPECT_THAT(RunYoxsim({}).out, Not(HasSubstr(dump)));
    const auto run =
        RunYoxsim({"--debug-mask", "0x30000074", "--config", "0x2000", "--in-transfers", "3"});
    EXPECT_THAT(run.out, HasSubstr(dump));
    EXPECT_THAT(run.out, HasSubstr("InTransfers:         3"));
    EXPECT_THAT(run.out, HasSubstr("RetryOnTxError       0x1"));
    EXPECT_THAT(run.out, HasSubstr("DebugMask:           0x30000074"));
}

}  // namespace
