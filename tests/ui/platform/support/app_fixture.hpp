#pragma once
// A started platform application on the test process's private Xvfb server.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "ui/platform/app.hpp"
#include "ui/platform/support/x_display.hpp"

namespace quarn::ui::platform::testing {

class OnScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto err = ensure_xvfb()) {
            // Only a missing Xvfb skips; a server that is installed but does not start is a failure.
            if (err->find("not installed") != std::string::npos) GTEST_SKIP() << *err;
            FAIL() << *err;
        }
        reset_input_focus();
        auto app = PlatformApp::start();
        ASSERT_TRUE(app.has_value()) << app.error();
        app_ = std::move(*app);
    }
    void TearDown() override { app_.reset(); }

    void pump() { app_->pump_events(std::chrono::milliseconds(5)); }
    std::function<void()> pumper() {
        return [this] { pump(); };
    }

    std::unique_ptr<PlatformApp> app_;
};

}  // namespace quarn::ui::platform::testing
