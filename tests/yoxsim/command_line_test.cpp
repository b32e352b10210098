// What yoxsim does with its command line before any machine exists.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "program_run.hpp"

namespace {

using ::testing::HasSubstr;
using yox::test::RunYoxsim;

TEST(CommandLine, AWrongOptionOrValueIsOneLineAndStatusTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"--speed", "warp"},
        {"--model", "serial"},
        {"--seed", "seven"},
        {"--config", "0xZZ"},
        {"--port"},
        {"term", "--speed"},
        {"frobnicate"},
        {"--port", "COM 5"},
        {"--in-transfers", "0"},
        {"--in-transfers", "24"},
        {"--out-transfers", "9"},
        {"pty", "--link"},
        {"--model", "loop"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.front());
        const auto run = RunYoxsim(args);
        EXPECT_EQ(run.exit_status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_THAT(run.err, HasSubstr("yoxsim: "));
    }
}

TEST(CommandLine, HelpNamesEveryOptionAndTheTerminal) {
    const auto run = RunYoxsim({"--help"});
    EXPECT_EQ(run.exit_status, 0);
    for (const char* option : {"--model", "--port", "--speed", "--config", "--debug-mask",
                               "--in-transfers", "--out-transfers", "--seed", "term"}) {
        EXPECT_THAT(run.out, HasSubstr(option));
    }
}

}  // namespace
