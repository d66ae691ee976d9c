#pragma once
// Headless widget tests measure with the framework's fixed-advance measurer: a narrow character is
// half the font size wide (6 pixels at 12 points), a CJK one twice that.

#include <gtest/gtest.h>

#include <memory>

#include "ui/text_measurer.hpp"

namespace quarn::app::widgets::testing {

class FixedMeasurerTest : public ::testing::Test {
protected:
    void SetUp() override { ui::set_text_measurer(std::make_shared<ui::FixedAdvanceTextMeasurer>()); }
    void TearDown() override { ui::set_text_measurer(nullptr); }
};

}  // namespace quarn::app::widgets::testing
