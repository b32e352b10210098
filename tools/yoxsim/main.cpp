// yoxsim: the driver in the simulated machine. With no command, the default session; `term`,
// an interactive terminal to the simulated modem; `pty`, the port bridged to a pseudo-terminal.
#include <fstream>
#include <iostream>

#include "tools/yoxsim/command_line.hpp"
#include "tools/yoxsim/pty.hpp"
#include "tools/yoxsim/session.hpp"
#include "tools/yoxsim/terminal.hpp"
#include "yox/kernel/timeline.hpp"

int main(int argc, char** argv) {
    const yox::tool::CommandLine line = yox::tool::ParseCommandLine(argc, argv);
    if (line.exit_status) {
        return *line.exit_status;
    }
    if (!line.options.trace.empty()) {
        if (!std::ofstream(line.options.trace)) {
            std::cerr << "yoxsim: cannot write the trace to " << line.options.trace << "\n";
            return 2;
        }
        yox::kernel::timeline::Record(line.options.trace, line.options.trace_events);
    }
    if (line.command == yox::tool::Command::kTerminal) {
        return yox::tool::RunTerminal(line.options);
    }
    if (line.command == yox::tool::Command::kPty) {
        return yox::tool::RunPty(line.options, line.pty);
    }
    if (line.options.model == yox::tool::Model::kLoop) {
        std::cerr << "yoxsim: the session dials a modem; --model loop is for term and pty\n";
        return 2;
    }
    return yox::tool::RunSession(line.options, std::cout);
}
