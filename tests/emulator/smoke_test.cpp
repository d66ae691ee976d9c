/*
 * Feeds two lines to a Terminal and checks the padded grid.
 */
#include <gtest/gtest.h>

#include "emulator/terminal.hpp"

using quarn::emulator::Terminal;

TEST(Smoke, PrintsText) {
    Terminal t(3, 10);
    t.process("hello\r\nworld");
    EXPECT_EQ(t.grid_to_string(), "hello     \nworld     \n          \n");
}
