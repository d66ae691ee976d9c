/*
 * Answers simulator requests with an empty list or a not-found error, through one process-wide
 * instance that is created on first use and guarded by a mutex.
 */
#include "screen/server/simulator/simulator.hpp"

#include <mutex>

namespace quarn::screen::server::simulator {

namespace {

class NoSimulators final : public Simulators {
public:
    std::vector<SimulatorInfo> list() override { return {}; }
    quarn::expected<void, Error> boot(const std::string& udid) override {
        return quarn::unexpected(not_found(udid));
    }
    quarn::expected<void, Error> shutdown(const std::string& udid) override {
        return quarn::unexpected(not_found(udid));
    }
    // Callers of this operation expect plain text, so the Error that boot and shutdown return
    // whole is reduced here to its message.
    quarn::expected<std::string, std::string> pasteboard(const std::string& udid) override {
        return quarn::unexpected(not_found(udid).message());
    }
    quarn::expected<void, std::string> rotate(const std::string&, bool) override {
        return quarn::unexpected(std::string("simulator not found for rotate"));
    }

private:
    static Error not_found(const std::string& udid) {
        return Error::capture("simulator " + udid + " not found");
    }
};

std::mutex g_mutex;
std::shared_ptr<Simulators> g_simulators;

}  // namespace

Simulators& simulators() {
    std::lock_guard lock(g_mutex);
    // Also runs after set_simulators installed a null pointer, so passing null brings the empty
    // implementation back.
    if (!g_simulators) g_simulators = std::make_shared<NoSimulators>();
    return *g_simulators;
}

void set_simulators(std::shared_ptr<Simulators> replacement) {
    std::lock_guard lock(g_mutex);
    g_simulators = std::move(replacement);
}

}  // namespace quarn::screen::server::simulator
