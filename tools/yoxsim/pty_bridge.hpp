// The bridge between the COM port, opened through the Win32 serial API, and the master of the
// pseudo-terminal. Three threads of the program, each blocked in a wait until something moves:
// the slave's writes and status bytes to the port, the port's data to the slave, and the modem
// lines to standard error. Runs as a program of the machine until stop_fd becomes readable.
#pragma once

#include <functional>
#include <string>

#include "tools/yoxsim/pty_terminal.hpp"
#include "tools/yoxsim/world.hpp"

namespace yox::tool {

struct BridgeSetup {
    World& world;
    PseudoTerminal& pty;
    std::string port;
    int stop_fd = -1;
    // Called once the port is open and the bridge runs: the slave may be opened from then on.
    std::function<void()> ready;
};

// 0 after a stop on request; 1 when the port could not be opened or failed under the bridge.
int RunBridge(const BridgeSetup& setup);

// A line on standard error, whole, whichever thread writes it.
void Say(const std::string& text);

}  // namespace yox::tool
