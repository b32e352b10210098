// yoxsim's command line: the default session, the terminal or the pty bridge, and the options
// they all take.
#pragma once

#include <optional>

#include "tools/yoxsim/options.hpp"
#include "tools/yoxsim/pty.hpp"

namespace yox::tool {

enum class Command { kSession, kTerminal, kPty };

struct CommandLine {
    Command command = Command::kSession;
    Options options;
    PtyOptions pty;
    // Set when the program is to end at once with this status: 0 after --help, 2 after a wrong
    // option or value (its one-line error already printed).
    std::optional<int> exit_status;
};

CommandLine ParseCommandLine(int argc, char** argv);

}  // namespace yox::tool
