// The slave's settings read through the master with TCGETS2, which gives the exact rate however
// the program set it (a Bnnn code or BOTHER with a number). Kept apart because the kernel's
// termios2 header and the C library's <termios.h> cannot meet in one file.
#pragma once

#include <optional>

#include "tools/yoxsim/pty_line.hpp"

namespace yox::tool {

std::optional<SlaveLine> ReadSlaveLine(int master);

}  // namespace yox::tool
