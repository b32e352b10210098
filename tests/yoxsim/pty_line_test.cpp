// What the pty bridge asks of the port for the termios the slave's program set.
#include <gtest/gtest.h>
#include <termios.h>

#include "tools/yoxsim/pty_line.hpp"

namespace {

using yox::tool::PortLine;
using yox::tool::PortLineFor;
using yox::tool::SlaveLine;

TEST(PtyLine, FramingFromWhatThePtyKeeps) {
    struct Case {
        const char* name;
        uint32_t cflag;
        const char* text;
    };
    // A pty clears PARENB and forces CS8 itself; PARODD and CMSPAR are what is left of parity.
    const Case cases[] = {
        {"8N1", CS8, "57600 8N1"},
        {"odd", CS8 | PARODD, "57600 8O1"},
        {"mark", CS8 | PARODD | CMSPAR, "57600 8M1"},
        {"space", CS8 | CMSPAR, "57600 8S1"},
        {"even where PARENB is kept", CS8 | PARENB, "57600 8E1"},
        {"two stop bits", CS8 | CSTOPB, "57600 8N2"},
        {"seven bits", CS7, "57600 7N1"},
        {"five bits, for the driver to refuse", CS5, "57600 5N1"},
        {"six bits, for the driver to refuse", CS6, "57600 6N1"},
        {"rts/cts", CS8 | CRTSCTS, "57600 8N1 rts/cts"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto line = PortLineFor(SlaveLine{c.cflag, 0, 57600});
        ASSERT_TRUE(line.has_value());
        EXPECT_EQ(PortLineText(*line), c.text);
    }
}

TEST(PtyLine, FlowControlAndHangUpFlags) {
    SlaveLine slave{CS8 | HUPCL | CLOCAL, IXON | IXOFF, 921600, '\x01', '\x02'};
    const auto line = PortLineFor(slave);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->baud, 921600U);
    EXPECT_TRUE(line->xon_xoff_out && line->xon_xoff_in);
    EXPECT_EQ(line->xon_char, 1);
    EXPECT_EQ(line->xoff_char, 2);
    EXPECT_TRUE(line->hang_up_on_close && line->local);
    EXPECT_EQ(PortLineText(*line), "921600 8N1 xon/xoff out in");

    slave.cflag = CS8;
    slave.iflag = IXON;
    const auto plain = PortLineFor(slave);
    ASSERT_TRUE(plain.has_value());
    EXPECT_FALSE(plain->hang_up_on_close || plain->local || plain->xon_xoff_in);
}

TEST(PtyLine, RateZeroIsAHangUpNotARate) {
    EXPECT_FALSE(PortLineFor(SlaveLine{CS8, 0, 0}).has_value());
}

}  // namespace
