// Bulk and interrupt pipes: moving the head transfer's bytes through the device model, and the
// ends a transfer can have besides its own (cancel, abort, device gone).
#pragma once

#include "sim/usb/bus_state.hpp"

namespace yox::usb::detail {

struct Moved {
    size_t bytes = 0;
    bool done = false;
};

// One call into the device for up to `window` bytes of the pipe's head transfer; a transfer the
// device says is done ends, seen at visible_at, and one it says "not now" to is parked.
Moved MoveHead(Bus& bus, BusDevice& device, Pipe& pipe, size_t window, Time now, Time visible_at);

// The head transfer may take bytes in this frame (or now, with instant timing).
bool HeadReady(const Pipe& pipe, int64_t frame);

// A kick or a deadline of the device: parked transfers try again from the next frame.
void Unpark(BusDevice& device, Time kicked_at);

// Instant timing: every head transfer moves as far as the device lets it, now.
void ServeDataPipes(Bus& bus, BusDevice& device, Time now);

// Transfers whose cancel routine ran end cancelled, and abort-pipe and the host's own pipe reset
// are carried out; both are seen at visible_at.
void ServeCancelsAndAborts(BusDevice& device, Time now, Time visible_at);

// The device has gone: every transfer ends with the device-gone status.
void EndDataPipes(BusDevice& device, Time now);

}  // namespace yox::usb::detail
