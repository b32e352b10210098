// `yoxsim pty`: the simulated port for Linux serial programs. The modem is plugged in (free mode,
// real time), the COM port is opened through the Win32 serial API and bridged to a Linux
// pseudo-terminal whose slave any serial program can open; the slave's path is the first line on
// standard output. Ctrl-C or SIGTERM ends it: port closed, device unplugged, driver unloaded and
// the verifier's verdict printed.
#pragma once

#include <string>

#include "tools/yoxsim/options.hpp"

namespace yox::tool {

struct PtyOptions {
    std::string link;  // a symbolic link to the slave, made for the run; empty: none
};

int RunPty(const Options& options, const PtyOptions& pty);

}  // namespace yox::tool
