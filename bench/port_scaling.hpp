// Many ports at once: one port's thread per port streaming, in or out, timed together; the CPU
// per MB of every thread of the process and the throughput of each port, with 1, 8 and 64 ports,
// each figure next to the one-port figure of the same run (the anchor).
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "bench.hpp"
#include "floors.hpp"

namespace yox::bench {

struct PortLoad {
    double cpu_per_mb;  // ms
    double per_port;    // MB/s
};

inline constexpr int kPortCounts[] = {1, 8, 64};

// Runs `streams` (which starts a thread per port and returns once every one has moved its
// bytes) and sets it against the bytes moved: `megabytes_per_port` on each of `ports`.
inline PortLoad TimePortLoad(int ports, double megabytes_per_port,
                             const std::function<void()>& streams) {
    const double cpu_before = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    streams();
    const double seconds = SecondsSince(start);
    const double cpu = CpuSeconds() - cpu_before;
    const double mb = megabytes_per_port * ports;
    return {cpu / mb * 1e3, megabytes_per_port / seconds};
}

// `load(ports, in)` at every port count, in then out; `in_name` and `out_name` begin each
// figure's name.
inline void PrintPortScaling(const std::string& in_name, const std::string& out_name,
                             const std::function<PortLoad(int ports, bool in)>& load) {
    for (const bool in : {true, false}) {
        const std::string& dir = in ? in_name : out_name;
        double one = 0;
        for (const int ports : kPortCounts) {
            const PortLoad l = load(ports, in);
            if (ports == 1) {
                one = l.cpu_per_mb;
            }
            const std::string what = dir + ", " + std::to_string(ports) + " port(s)";
            Figure(what + ": CPU per MB (every thread)", l.cpu_per_mb, "ms");
            Figure(what + ": throughput per port", l.per_port, "MB/s");
            if (ports > 1 && one > 0) {
                Figure(what + ": CPU per MB / one port's (target at most 1.5 at 64)",
                       l.cpu_per_mb / one, "x");
            }
        }
    }
}

}  // namespace yox::bench
