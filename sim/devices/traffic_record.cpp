#include "sim/devices/traffic_record.hpp"

namespace yox::devices {

std::vector<const ControlEntry*> TrafficRecord::Requests(uint8_t bmRequestType,
                                                         uint8_t bRequest) const {
    std::vector<const ControlEntry*> found;
    for (const ControlEntry& entry : controls) {
        if (entry.setup.bmRequestType == bmRequestType && entry.setup.bRequest == bRequest) {
            found.push_back(&entry);
        }
    }
    return found;
}

std::vector<const TransferEntry*> TrafficRecord::OnEndpoint(uint8_t endpoint) const {
    std::vector<const TransferEntry*> found;
    for (const TransferEntry& entry : transfers) {
        if (entry.endpoint == endpoint) {
            found.push_back(&entry);
        }
    }
    return found;
}

std::vector<const PipeEntry*> TrafficRecord::PipeActionsOn(uint8_t endpoint) const {
    std::vector<const PipeEntry*> found;
    for (const PipeEntry& entry : pipe_actions) {
        if (entry.endpoint == endpoint) {
            found.push_back(&entry);
        }
    }
    return found;
}

void TrafficRecord::NotePipeAction(PipeAction action, uint8_t endpoint, Time at) {
    pipe_actions.push_back(PipeEntry{
        .action = action, .endpoint = endpoint, .at = at, .transfers_before = totals.transfers});
}

void TrafficRecord::NoteFlags(uint64_t transfer_id, uint32_t flags) {
    // The transfer was just submitted: it is among the last entries.
    for (auto it = transfers.rbegin(); it != transfers.rend(); ++it) {
        if (it->id == transfer_id) {
            it->flags = flags;
            return;
        }
    }
}

void TrafficRecord::Clear() {
    const bool keep = keep_payloads;
    *this = {};
    keep_payloads = keep;
}

}  // namespace yox::devices
