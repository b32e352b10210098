// The recorder's state: the ring of finished events, the slices still open, the track names.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "platform/kernel.h"

namespace yox::kernel::timeline::detail {

// Processes of the trace, one per kind of track.
enum Pid : int { kThreads = 1, kIrps = 2, kUsb = 3, kKernel = 4 };
enum KernelTrack : uint64_t { kDpcTrack = 1, kTimerTrack = 2 };

// One trace event, its JSON args already rendered ("" or "\"key\":value,...").
struct Event {
    char ph = 'X';
    int pid = kThreads;
    uint64_t tid = 0;
    int64_t ts = 0;   // 100 ns units
    int64_t dur = 0;  // 'X' only
    uint64_t id = 0;  // async ('b', 'e') only
    std::string name;
    std::string cat;
    std::string args;
};

struct OpenSlice {
    int64_t begin = 0;
    uint64_t order = 0;  // the processor hand-over it began with
    std::string name;
    std::string args;
};

struct OpenIrp {
    uint64_t id = 0;
    std::string name;
};

struct OpenUrb {
    uint64_t id = 0;
    uint64_t pipe = 0;
    int64_t first_frame = -1;
    int64_t last_frame = -1;
    uint64_t frames = 0;
};

struct Recorder {
    std::mutex mu;
    std::string path;
    size_t capacity = 0;
    bool armed = false;  // recording from the next boot
    bool deterministic = true;
    uint64_t seed = 0;
    std::deque<Event> ring;
    uint64_t dropped = 0;
    int64_t last_ts = 0;
    uint64_t next_id = 1;
    uint64_t running = 0;  // deterministic: the thread whose run slice is open, 0 none
    // Virtual time stands still while threads run, so run slices last no time at all; the order
    // of the hand-overs tells them apart, as each run slice's "order" [first, last].
    uint64_t handovers = 0;
    std::map<uint64_t, OpenSlice> runs;   // by thread id
    std::map<uint64_t, OpenSlice> waits;  // by thread id
    std::map<uint64_t, std::string> thread_names;
    std::map<PIRP, OpenIrp> irps;
    std::map<PIRP, OpenUrb> urbs;
    std::map<std::pair<const void*, uint8_t>, uint64_t> pipe_ids;
    std::map<uint64_t, std::string> pipe_names;

    void Add(Event e);
    void Reset();
};

Recorder& R();

// Names of requests and their fields, for the IRP tracks.
std::string IrpName(UCHAR major, UCHAR minor, ULONG ioctl);
std::string Hex(uint64_t value, int digits = 8);
// A JSON string literal of text.
std::string Quote(const std::string& text);
std::string WriteJson(Recorder& r);

}  // namespace yox::kernel::timeline::detail
