#pragma once
// iOS simulators as the control commands, the catalogue and the simulator input reach them. This
// platform has none: the list is empty and each operation answers that the simulator is not found.
// One process-wide instance; tests put a stand-in in its place.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/expected.hpp"
#include "screen/server/error.hpp"

namespace quarn::screen::server::simulator {

// One simulator as the device list shows it.
struct SimulatorInfo {
    std::string udid;
    std::string name;
    std::string state;                    // "Creating", "Shutdown", "Booting", "Booted", "ShuttingDown"
    std::optional<std::string> runtime;   // "iOS 26.1"
    std::uint32_t width = 0, height = 0;  // screen pixels, 0 when unknown
};

class Simulators {
public:
    virtual ~Simulators() = default;
    virtual std::vector<SimulatorInfo> list() = 0;
    virtual quarn::expected<void, Error> boot(const std::string& udid) = 0;
    virtual quarn::expected<void, Error> shutdown(const std::string& udid) = 0;
    // The simulator's pasteboard text; the error's text is the whole answer.
    virtual quarn::expected<std::string, std::string> pasteboard(const std::string& udid) = 0;
    // Turns the simulator's screen; the error's text is the whole answer.
    virtual quarn::expected<void, std::string> rotate(const std::string& udid, bool landscape) = 0;
};

Simulators& simulators();
void set_simulators(std::shared_ptr<Simulators> replacement);

}  // namespace quarn::screen::server::simulator
