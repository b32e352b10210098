// The port's chains: the FDOs bound to it, and the singly linked chains of request records.
#include "core/fdo_chain.h"
#include "data/request_record.h"
#include "spine_world.hpp"
#include "yox/kernel/faults.hpp"

namespace {

using namespace yox;
using spine::Spine;

std::vector<PDEVICE_OBJECT> Chain(PPORT_EXTENSION p) {
    std::vector<PDEVICE_OBJECT> fdos;
    for (PFDO_NODE n = p->FdoChain; n != nullptr; n = n->pNext) {
        fdos.push_back(n->FunctionDeviceObject);
    }
    return fdos;
}

TEST(FdoChain, AppendsInBindingOrderAndRemovesByDeviceObject) {
    test::OnKernels([] {
        Spine s;
        PDEVICE_OBJECT port = s.AddPort(u"COM5");
        PPORT_EXTENSION p = PortExtension(port);
        PDEVICE_OBJECT bound = p->FunctionDeviceObject;
        PDEVICE_OBJECT a = s.bus.Plug();  // stand-ins: only their addresses are used
        PDEVICE_OBJECT b = s.bus.Plug();
        EXPECT_EQ(AddFdoToPort(p, a), STATUS_SUCCESS);
        EXPECT_EQ(AddFdoToPort(p, b), STATUS_SUCCESS);
        EXPECT_EQ(Chain(p), (std::vector<PDEVICE_OBJECT>{bound, a, b}));

        EXPECT_EQ(RemoveFdoFromPort(p, s.bus.pdos[0]), STATUS_SUCCESS);  // not in the chain
        EXPECT_EQ(Chain(p), (std::vector<PDEVICE_OBJECT>{bound, a, b}));
        EXPECT_EQ(RemoveFdoFromPort(p, a), STATUS_SUCCESS);
        EXPECT_EQ(Chain(p), (std::vector<PDEVICE_OBJECT>{bound, b}));
        EXPECT_EQ(RemoveFdoFromPort(p, b), STATUS_SUCCESS);
        EXPECT_EQ(RemoveFdoFromPort(p, bound), STATUS_SUCCESS);
        EXPECT_TRUE(Chain(p).empty());
        EXPECT_EQ(RemoveFdoFromPort(p, bound), STATUS_SUCCESS);  // on an empty chain

        // Without memory the chain stays as it was. The port's own threads are idle first, so the
        // failure meets this allocation and not one of theirs.
        kernel::Sleep(10 * kernel::kMillisecond);
        kernel::FailNth(kernel::FaultSite::kPoolAllocation,
                        kernel::FaultSiteCount(kernel::FaultSite::kPoolAllocation) + 1);
        EXPECT_EQ(AddFdoToPort(p, a), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_TRUE(Chain(p).empty());
        EXPECT_EQ(AddFdoToPort(p, bound), STATUS_SUCCESS);  // for the teardown
    });
}

struct UnlinkCase {
    const char* what;
    std::vector<int> chain;  // indices into the records
    int unlink;
    bool found;
    std::vector<int> after;
};

TEST(UnlinkRequest, RemovesARecordFromItsChain) {
    const std::vector<UnlinkCase> cases = {
        {"empty chain", {}, 0, false, {}},    {"absent record", {1, 2}, 0, false, {1, 2}},
        {"head", {0, 1, 2}, 0, true, {1, 2}}, {"middle", {0, 1, 2}, 1, true, {0, 2}},
        {"tail", {0, 1, 2}, 2, true, {0, 1}}, {"only record", {1}, 1, true, {}},
    };
    for (const UnlinkCase& c : cases) {
        SCOPED_TRACE(c.what);
        REQUEST_RECORD records[3] = {};
        PREQUEST_RECORD head = nullptr;
        for (auto it = c.chain.rbegin(); it != c.chain.rend(); ++it) {
            records[*it].pNext = head;
            head = &records[*it];
        }
        EXPECT_EQ(UnlinkRequest(&records[c.unlink], &head), c.found);
        std::vector<int> after;
        for (PREQUEST_RECORD r = head; r != nullptr; r = r->pNext) {
            after.push_back(static_cast<int>(r - records));
        }
        EXPECT_EQ(after, c.after);
    }
}

}  // namespace
