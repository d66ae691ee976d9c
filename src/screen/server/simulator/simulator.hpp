#pragma once
// iOS simulators as the control commands reach them. This platform has none: each operation answers
// that the simulator is not found. One process-wide instance; tests put a stand-in in its place.

#include <memory>
#include <string>

#include "core/expected.hpp"
#include "screen/server/error.hpp"

namespace quarn::screen::server::simulator {

class Simulators {
public:
    virtual ~Simulators() = default;
    virtual quarn::expected<void, Error> boot(const std::string& udid) = 0;
    virtual quarn::expected<void, Error> shutdown(const std::string& udid) = 0;
    // The simulator's pasteboard text; the error's text is the whole answer.
    virtual quarn::expected<std::string, std::string> pasteboard(const std::string& udid) = 0;
};

Simulators& simulators();
void set_simulators(std::shared_ptr<Simulators> replacement);

}  // namespace quarn::screen::server::simulator
