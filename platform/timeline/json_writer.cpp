// The recording as Chrome trace-event JSON: metadata naming the processes and tracks, then the
// ring's events in order. Timestamps are microseconds with the clock's 100 ns digit.
#include <set>

#include "recorder.hpp"

namespace yox::kernel::timeline::detail {
namespace {

// Units are 100 ns, so 1234 gives 123.4. The sign is handled apart because -5 / 10 is 0 in
// integers and would lose it; this way -5 gives -0.5.
std::string Micros(int64_t units) {
    const char* sign = units < 0 ? "-" : "";
    const int64_t a = units < 0 ? -units : units;
    return sign + std::to_string(a / 10) + "." + std::to_string(a % 10);
}

void Meta(std::string& out, int pid, uint64_t tid, const char* what, const std::string& name) {
    out += "{\"ph\":\"M\",\"pid\":" + std::to_string(pid) + ",\"tid\":" + std::to_string(tid) +
           ",\"name\":\"" + what + "\",\"args\":{\"name\":" + Quote(name) + "}},\n";
}

}  // namespace

// Fills the digits from the right, pads with zeros and drops what does not fit: Hex(0x1F, 4) is
// 0x001F and Hex(0x123, 2) is 0x23.
std::string Hex(uint64_t value, int digits) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text(digits, '0');
    for (int i = digits - 1; i >= 0; --i, value >>= 4) {
        text[i] = kDigits[value & 0xF];
    }
    return "0x" + text;
}

std::string Quote(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass for a
                // control character without the cast.
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += "\\u00" + Hex(static_cast<unsigned char>(c), 2).substr(2);
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

// Takes no lock itself: the caller must hold r.mu, as ShuttingDown and Json do.
std::string WriteJson(Recorder& r) {
    std::string out = "{\"displayTimeUnit\":\"ms\",\"otherData\":{\"clock\":";
    out += r.deterministic ? "\"virtual\"" : "\"real\"";
    out += ",\"seed\":" + std::to_string(r.seed) +
           ",\"dropped_events\":" + std::to_string(r.dropped) + "},\n\"traceEvents\":[\n";
    Meta(out, kThreads, 0, "process_name", "simulated threads");
    Meta(out, kIrps, 0, "process_name", "IRPs");
    Meta(out, kUsb, 0, "process_name", "USB pipes");
    Meta(out, kKernel, 0, "process_name", "kernel");
    Meta(out, kKernel, kDpcTrack, "thread_name", "DPCs");
    Meta(out, kKernel, kTimerTrack, "thread_name", "timers");
    // The names come from their own maps and not from the ring, so a track keeps its name after
    // its oldest events have been dropped.
    for (const auto& [tid, name] : r.thread_names) {
        Meta(out, kThreads, tid, "thread_name", name);
    }
    for (const auto& [tid, name] : r.pipe_names) {
        Meta(out, kUsb, tid, "thread_name", name);
    }
    // An async end whose begin fell out of the ring is left out with it.
    std::set<std::pair<int, uint64_t>> begun;
    bool first = true;
    for (const Event& e : r.ring) {
        if (e.ph == 'b') {
            begun.insert({e.pid, e.id});
        } else if (e.ph == 'e' && !begun.count({e.pid, e.id})) {
            // Left before the separator is written, so that a skipped event leaves no stray comma.
            continue;
        }
        if (!first) {
            out += ",\n";
        }
        first = false;
        out += "{\"ph\":\"";
        out += e.ph;
        out += "\",\"pid\":" + std::to_string(e.pid) + ",\"tid\":" + std::to_string(e.tid) +
               ",\"ts\":" + Micros(e.ts) + ",\"name\":" + Quote(e.name);
        if (!e.cat.empty()) {
            out += ",\"cat\":" + Quote(e.cat);
        }
        if (e.ph == 'X') {
            out += ",\"dur\":" + Micros(e.dur);
        }
        if (e.ph == 'b' || e.ph == 'e') {
            // Viewers pair an async begin with its end by id and category, so both events have to
            // carry the same ones.
            out += ",\"id\":" + std::to_string(e.id);
        }
        if (e.ph == 'i') {
            // Scope t limits the instant to its own track.
            out += ",\"s\":\"t\"";
        }
        if (!e.args.empty()) {
            // args is already JSON text and goes in as it is, so whoever adds the event must have
            // quoted the strings in it.
            out += ",\"args\":{" + e.args + "}";
        }
        out += "}";
    }
    out += "\n]}\n";
    return out;
}

}  // namespace yox::kernel::timeline::detail
