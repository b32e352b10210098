// Applications: opening by name, synchronous and overlapped reads, writes and device controls
// with buffered I/O, cancel, and close.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim/app/file.hpp"
#include "tests/support/kernel_fixture.hpp"
#include "world_fixture.hpp"
#include "yox/kernel/objects.hpp"

namespace {

using namespace yox;
using test::Echo;
using test::EchoWorld;
using ::testing::ElementsAre;

std::vector<uint8_t> Bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

std::vector<uint8_t> Got(std::span<const uint8_t> s) {
    return {s.begin(), s.end()};
}

TEST(App, OpensByTheNamesAnApplicationUses) {
    struct Case {
        std::u16string name;
        NTSTATUS status;
    };
    const Case cases[] = {
        {u"\\\\.\\COM5", STATUS_SUCCESS},
        {u"COM5", STATUS_SUCCESS},
        {u"com5", STATUS_SUCCESS},
        {u"\\??\\COM5", STATUS_SUCCESS},
        {u"\\Device\\Echo1", STATUS_SUCCESS},
        {u"\\\\.\\COM6", STATUS_OBJECT_NAME_NOT_FOUND},
        {u"\\Device\\Nothing", STATUS_OBJECT_NAME_NOT_FOUND},
    };
    test::ForEachSeed(
        [&](uint64_t seed) {
            EchoWorld w(seed);
            for (const Case& c : cases) {
                Echo::ClearLog();
                auto opened = sim::File::Open(c.name);
                EXPECT_EQ(opened.status, c.status) << kernel::Narrow(c.name);
                EXPECT_EQ(opened.file.IsOpen(), NT_SUCCESS(c.status));
                opened.file.Close();
                const std::vector<std::string> seen =
                    NT_SUCCESS(c.status) ? std::vector<std::string>{"create", "cleanup", "close"}
                                         : std::vector<std::string>{};
                EXPECT_EQ(Echo::Log(), seen) << kernel::Narrow(c.name);
            }
        },
        1);
}

TEST(App, OpenReturnsTheCreatesInformation) {
    test::ForEachSeed(
        [](uint64_t seed) {
            EchoWorld w(seed);
            for (ULONG_PTR information : {ULONG_PTR{0}, ULONG_PTR{1} /* FILE_OPENED */}) {
                Echo::create_information = information;
                auto opened = sim::File::Open(u"\\\\.\\COM5");
                EXPECT_EQ(opened.status, STATUS_SUCCESS);
                EXPECT_EQ(opened.information, information);
            }
            Echo::create_information = 0;
        },
        1);
}

TEST(App, SynchronousWriteReadAndDeviceControl) {
    test::ForEachSeed(
        [](uint64_t seed) {
            EchoWorld w(seed);
            sim::File f = sim::File::Open(u"COM5").file;
            const auto hello = Bytes("hello");
            sim::IoResult wrote = f.Write(hello);
            EXPECT_EQ(wrote.status, STATUS_SUCCESS);
            EXPECT_EQ(wrote.information, 5u);
            std::vector<uint8_t> buffer(16, 0xAA);
            sim::IoResult read = f.Read(buffer);
            EXPECT_EQ(read.status, STATUS_SUCCESS);
            ASSERT_EQ(read.information, 5u);
            EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 5), hello);
            EXPECT_EQ(buffer[5], 0xAA);  // only the bytes returned are copied back

            const auto abc = Bytes("abc");
            std::vector<uint8_t> out(4, 0);
            sim::IoResult reversed = f.DeviceControl(test::kIoctlReverse, abc, out);
            EXPECT_EQ(reversed.status, STATUS_SUCCESS);
            EXPECT_EQ(reversed.information, 3u);
            EXPECT_EQ(out, Bytes(std::string("cba\0", 4)));
            std::vector<uint8_t> small(2);
            EXPECT_EQ(f.DeviceControl(test::kIoctlReverse, abc, small).status,
                      STATUS_BUFFER_TOO_SMALL);
            EXPECT_EQ(f.DeviceControl(0x222003).status, STATUS_INVALID_DEVICE_REQUEST);
        },
        1);
}

TEST(App, AnOverlappedReadWaitsForData) {
    test::ForEachSeed([](uint64_t seed) {
        EchoWorld w(seed);
        sim::File f = sim::File::Open(u"COM5").file;
        auto read = f.StartRead(4);
        EXPECT_EQ(read->Returned(), STATUS_PENDING);
        EXPECT_FALSE(read->Done());
        EXPECT_EQ(read->Result().status, STATUS_PENDING);
        EXPECT_FALSE(read->Wait(10 * kernel::kMillisecond).has_value());
        PKTHREAD writer = kernel::StartThread("writer", [&] {
            auto wrote = f.StartWrite(Bytes("data!"));
            EXPECT_EQ(wrote->Wait().information, 5u);
        });
        const sim::IoResult r = read->Wait();
        kernel::JoinThread(writer);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(Got(read->Output()), Bytes("data"));
        std::vector<uint8_t> rest(4);
        EXPECT_EQ(f.Read(rest).information, 1u);
        EXPECT_EQ(rest[0], '!');
    });
}

TEST(App, CancelOneOrAllOutstanding) {
    test::ForEachSeed([](uint64_t seed) {
        EchoWorld w(seed);
        sim::File f = sim::File::Open(u"COM5").file;
        auto first = f.StartRead(1);
        auto second = f.StartRead(1);
        auto third = f.StartRead(1);
        EXPECT_TRUE(first->Cancel());
        EXPECT_EQ(first->Wait().status, STATUS_CANCELLED);
        EXPECT_FALSE(first->Cancel());  // already ended
        EXPECT_FALSE(second->Done());
        f.CancelIo();
        EXPECT_EQ(second->Wait().status, STATUS_CANCELLED);
        EXPECT_EQ(third->Wait().status, STATUS_CANCELLED);
        // The handle still works.
        f.Write(Bytes("x"));
        std::vector<uint8_t> one(1);
        EXPECT_EQ(f.Read(one).information, 1u);
    });
}

// A writer completes the pending read while the application cancels it: exactly one wins,
// and a byte the cancelled read did not take is still there.
TEST(App, CancelRacingCompletionHasOneWinner) {
    test::ForEachSeed(
        [](uint64_t seed) {
            EchoWorld w(seed);
            sim::File f = sim::File::Open(u"COM5").file;
            auto read = f.StartRead(1);
            PKTHREAD writer = kernel::StartThread("writer", [&] { f.Write(Bytes("z")); });
            const bool cancelled = read->Cancel();
            const sim::IoResult r = read->Wait();
            kernel::JoinThread(writer);
            if (r.status == STATUS_CANCELLED) {
                EXPECT_TRUE(cancelled);
                std::vector<uint8_t> one(1);
                EXPECT_EQ(f.Read(one).information, 1u);
                EXPECT_EQ(one[0], 'z');
            } else {
                EXPECT_EQ(r.status, STATUS_SUCCESS);
                EXPECT_EQ(Got(read->Output()), Bytes("z"));
            }
        },
        24);
}

TEST(App, CleanupComesWithTheLastHandleAndEndsItsReads) {
    test::ForEachSeed([](uint64_t seed) {
        EchoWorld w(seed);
        sim::File f = sim::File::Open(u"COM5").file;
        sim::File again = f.Duplicate();
        auto read = again.StartRead(1);
        Echo::ClearLog();
        f.Close();
        EXPECT_TRUE(Echo::Log().empty());
        EXPECT_FALSE(read->Done());
        again.Close();
        EXPECT_THAT(Echo::Log(), ElementsAre("cleanup", "close"));
        EXPECT_EQ(read->Result().status, STATUS_CANCELLED);
    });
}

}  // namespace
