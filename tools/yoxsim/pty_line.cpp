#include "tools/yoxsim/pty_line.hpp"

#include <termios.h>

namespace yox::tool {
namespace {

// The DCB values (winbase.h), spelled here so that this side needs no Win32 header.
constexpr uint8_t kNoParity = 0;
constexpr uint8_t kOddParity = 1;
constexpr uint8_t kEvenParity = 2;
constexpr uint8_t kMarkParity = 3;
constexpr uint8_t kSpaceParity = 4;
constexpr uint8_t kOneStopBit = 0;
constexpr uint8_t kTwoStopBits = 2;

uint8_t ByteSize(uint32_t cflag) {
    switch (cflag & CSIZE) {
        case CS5:
            return 5;
        case CS6:
            return 6;
        case CS7:
            return 7;
        default:
            return 8;
    }
}

// A Linux pty clears PARENB (and forces CS8) on every change, whatever the program asked; PARODD
// and CMSPAR survive. So parity is taken from what is left: PARODD alone is odd, with CMSPAR it
// is mark, CMSPAR alone is space. Even parity and none look the same there and read as none; a
// real PARENB (a terminal that keeps it) is honoured as termios means it.
uint8_t Parity(uint32_t cflag) {
    const bool enabled = (cflag & PARENB) != 0;
    const bool odd = (cflag & PARODD) != 0;
    const bool stick = (cflag & CMSPAR) != 0;
    if (stick) {
        return odd ? kMarkParity : kSpaceParity;
    }
    if (odd) {
        return kOddParity;
    }
    return enabled ? kEvenParity : kNoParity;
}

}  // namespace

std::optional<PortLine> PortLineFor(const SlaveLine& slave) {
    if (slave.speed == 0) {
        return std::nullopt;
    }
    PortLine line;
    line.baud = slave.speed;
    line.byte_size = ByteSize(slave.cflag);
    line.parity = Parity(slave.cflag);
    line.stop_bits = (slave.cflag & CSTOPB) != 0 ? kTwoStopBits : kOneStopBit;
    line.rts_cts = (slave.cflag & CRTSCTS) != 0;
    line.xon_xoff_out = (slave.iflag & IXON) != 0;
    line.xon_xoff_in = (slave.iflag & IXOFF) != 0;
    line.xon_char = slave.vstart;
    line.xoff_char = slave.vstop;
    line.hang_up_on_close = (slave.cflag & HUPCL) != 0;
    line.local = (slave.cflag & CLOCAL) != 0;
    return line;
}

std::string PortLineText(const PortLine& line) {
    static constexpr char kParity[] = "NOEMS";
    std::string text = std::to_string(line.baud) + " " + std::to_string(line.byte_size);
    text += line.parity < 5 ? kParity[line.parity] : '?';
    text += line.stop_bits == kTwoStopBits ? "2" : "1";
    text += line.rts_cts ? " rts/cts" : "";
    if (line.xon_xoff_out || line.xon_xoff_in) {
        text += std::string(" xon/xoff") + (line.xon_xoff_out ? " out" : "") +
                (line.xon_xoff_in ? " in" : "");
    }
    return text;
}

}  // namespace yox::tool
