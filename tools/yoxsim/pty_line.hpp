// What the program on the slave side of the pseudo-terminal asked of the line, and what the port
// is to be set to for it. Plain values: the terminal side fills the first, the bridge applies the
// second through the Win32 serial API.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace yox::tool {

// The slave's termios, as far as a serial line cares.
struct SlaveLine {
    uint32_t cflag = 0;
    uint32_t iflag = 0;
    uint32_t speed = 0;  // bits per second, whatever way it was set (Bnnn or an exact rate)
    uint8_t vstart = 0x11;
    uint8_t vstop = 0x13;
    friend bool operator==(const SlaveLine&, const SlaveLine&) = default;
};

// The port's side: the DCB members that follow the slave, in their Win32 values.
struct PortLine {
    uint32_t baud = 0;
    uint8_t byte_size = 8;
    uint8_t parity = 0;     // NOPARITY, ODDPARITY, EVENPARITY, MARKPARITY, SPACEPARITY
    uint8_t stop_bits = 0;  // ONESTOPBIT or TWOSTOPBITS
    bool rts_cts = false;
    bool xon_xoff_out = false;  // IXON: the device's XOFF holds what we send
    bool xon_xoff_in = false;   // IXOFF: XOFF is sent to the device when our side is full
    uint8_t xon_char = 0x11;
    uint8_t xoff_char = 0x13;
    bool hang_up_on_close = true;  // HUPCL
    bool local = false;            // CLOCAL: carrier is not watched
    friend bool operator==(const PortLine&, const PortLine&) = default;
};

// B0 asks for the line to be hung up (DTR dropped) rather than for a rate: none then.
std::optional<PortLine> PortLineFor(const SlaveLine& slave);

// "57600 8O2 rts/cts xon/xoff" for the report on standard error.
std::string PortLineText(const PortLine& line);

}  // namespace yox::tool
