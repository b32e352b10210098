// The accessors for fields shared without a lock: a small field is written through the word
// that holds it, and its neighbours in that word keep what they hold.
#include <gtest/gtest.h>

#include "core/shared_field.h"
#include "tests/support/kernel_fixture.hpp"

namespace {

using namespace yox;

TEST(SharedField, ASmallFieldChangesAloneInItsWord) {
    test::OnKernels(
        [] {
            alignas(4) UCHAR bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
            for (int i = 0; i < 8; ++i) {
                WriteSharedUchar(&bytes[i], static_cast<UCHAR>(0xF0 + i));
                for (int j = 0; j < 8; ++j) {
                    EXPECT_EQ(ReadSharedUchar(&bytes[j]), j <= i ? 0xF0 + j : j + 1)
                        << "after writing " << i << ", byte " << j;
                }
            }
            alignas(4) USHORT shorts[2] = {0x1111, 0x2222};
            WriteSharedUshort(&shorts[1], 0xBEEF);
            EXPECT_EQ(ReadSharedUshort(&shorts[0]), 0x1111);
            EXPECT_EQ(ReadSharedUshort(&shorts[1]), 0xBEEF);
            volatile ULONG word = 7;
            WriteSharedUlong(&word, 0xFFFFFFFF);
            EXPECT_EQ(ReadSharedUlong(&word), 0xFFFFFFFFu);
        },
        1);
}

}  // namespace
