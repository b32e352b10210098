// What a device model saw on the wire, for tests to assert on: every control request with its
// data, every transfer as the bus submitted, completed or cancelled it, with its flags, the pipe
// aborts and resets in their place among the transfers, the bulk-out bytes as
// received and after de-framing, the bulk-in bytes given, and the notifications sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/devices/data_side.hpp"
#include "sim/devices/setup_packet.hpp"
#include "sim/devices/transfer_outcome.hpp"

namespace yox::devices {

enum class TransferEnd : uint8_t {
    kPending,
    kCompleted,
    kCancelled,  // by the bus: a cancel or an abort
    kRefused,    // failed at submission
};

struct ControlEntry {
    uint64_t id = 0;
    Time at = 0;
    SetupPacket setup;
    std::vector<uint8_t> data;  // OUT: the data stage sent; IN: what the device answered
    Outcome outcome = Outcome::kOk;
    Time ready_at = 0;
    TransferEnd end = TransferEnd::kCompleted;  // kPending while left without answer
};

struct TransferEntry {
    uint64_t id = 0;
    uint8_t endpoint = 0;
    size_t length = 0;  // as submitted
    Time submitted = 0;
    Time ended = 0;
    TransferEnd end = TransferEnd::kPending;
    Outcome outcome = Outcome::kOk;
    size_t moved = 0;
    std::vector<uint8_t> data;  // the bytes moved
    uint32_t flags = 0;         // the URB's TransferFlags, as the bus received them
};

enum class PipeAction : uint8_t {
    kAbort,      // every transfer pending on the pipe ended by the host
    kHostReset,  // the host's own pipe state reset; the device is not told
    kClearHalt,  // the endpoint's halt cleared by a request to the device
};

struct PipeEntry {
    PipeAction action = PipeAction::kAbort;
    uint8_t endpoint = 0;
    Time at = 0;
    uint64_t transfers_before = 0;  // transfers submitted before it, to order it among them
};

struct TrafficRecord {
    std::vector<ControlEntry> controls;
    std::vector<TransferEntry> transfers;
    std::vector<PipeEntry> pipe_actions;  // kept even without payloads: they are few
    std::vector<uint8_t> bulk_out;        // bulk-out bytes as received, all endpoints in order
    std::vector<uint8_t> host_data;       // the same after de-framing: what the data side got
    std::vector<uint8_t> bulk_in;         // bytes given on bulk-in
    std::vector<uint16_t> notifications;  // SERIAL_STATE bitmaps, as queued
    size_t framing_errors = 0;            // bytes dropped where a frame marker belonged
    // Off for long runs: the byte vectors and the transfer entries stop growing; the totals
    // and the control requests are still kept.
    bool keep_payloads = true;

    struct Totals {
        uint64_t transfers = 0;  // submitted
        uint64_t bytes_in = 0;   // given on IN endpoints
        uint64_t bytes_out = 0;  // taken on OUT endpoints
    };
    Totals totals;

    // Requests with this type and code, in order.
    std::vector<const ControlEntry*> Requests(uint8_t bmRequestType, uint8_t bRequest) const;
    std::vector<const TransferEntry*> OnEndpoint(uint8_t endpoint) const;
    std::vector<const PipeEntry*> PipeActionsOn(uint8_t endpoint) const;
    void NotePipeAction(PipeAction action, uint8_t endpoint, Time at);
    void NoteFlags(uint64_t transfer_id, uint32_t flags);
    void Clear();
};

}  // namespace yox::devices
