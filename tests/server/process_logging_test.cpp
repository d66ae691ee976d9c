/*
 * Writes a series of server.json contents, starting with no file at all, and checks for each
 * whether read_log_to_file_switch leaves file logging on.
 */
#include <gtest/gtest.h>

#include "process_fixtures/support.hpp"
#include "server/diagnostics.hpp"

namespace quarn::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(LogSwitch, OnlyAnExplicitFalseTurnsTheLogFileOff) {
    test::TempDir dir;
    const struct {
        const char* text;  // nullptr: no file
        bool on;
    } cases[] = {{nullptr, true},
                 {"not json", true},
                 {"{}", true},
                 {R"({"server":{}})", true},
                 {R"({"server":{"log_to_file":"false"}})", true},
                 {R"({"server":{"log_to_file":true}})", true},
                 {R"({"server":{"log_to_file":false},"other":1})", false}};
    for (const auto& c : cases) {
        const auto path = dir / "server.json";
        fs::remove(path);
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the next line reads it.
        if (c.text) std::ofstream(path) << c.text;
        EXPECT_EQ(read_log_to_file_switch(path), c.on) << (c.text ? c.text : "(missing)");
    }
}

}  // namespace
}  // namespace quarn::server
