// The outside anchor for the free-mode rates: a Linux pseudo-terminal pair in raw mode, bytes
// pumped from the master to the slave by one thread and read by another, in the same run.
#pragma once

#include <cstddef>

namespace yox::bench {

// Bytes per second through a raw pseudo-terminal pair, written `chunk` bytes at a time until
// `total` bytes have been read on the other side; 0 when no pair can be opened.
double PtyPairRate(size_t chunk, size_t total);

}  // namespace yox::bench
