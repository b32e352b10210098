#include "tools/yoxsim/pty_termios2.hpp"

#include <asm/ioctls.h>
#include <asm/termbits.h>

// <sys/ioctl.h> would bring the C library's termios back in.
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept;

namespace yox::tool {

std::optional<SlaveLine> ReadSlaveLine(int master) {
    termios2 t{};
    if (ioctl(master, TCGETS2, &t) != 0) {
        return std::nullopt;
    }
    SlaveLine line;
    line.cflag = t.c_cflag;
    line.iflag = t.c_iflag;
    // B0 reads as rate 0 either way: the hang-up request.
    line.speed = (t.c_cflag & CBAUD) == B0 ? 0 : t.c_ospeed;
    line.vstart = t.c_cc[VSTART];
    line.vstop = t.c_cc[VSTOP];
    return line;
}

}  // namespace yox::tool
