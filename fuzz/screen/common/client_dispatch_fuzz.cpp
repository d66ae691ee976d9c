// Dispatches arbitrary plaintext as the server's inner packets to a subscribed media client with fixed
// keys, a millisecond apart, running its timers after each. Beyond not crashing: the client's bounds
// hold and everything it answers is a datagram the server can open.

#include "client_state.hpp"

using namespace client_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto now = cl::Clock::time_point{} + std::chrono::hours(1);
    auto state = make_state(now);
    auto& s = *state;
    // A command and an input packet wait, so that acknowledgements have something to match.
    std::vector<cl::Bytes> out;
    (void)cl::queue_command(s, 8, cl::Bytes(65, 0), now, out);
    sc::CipherState server(fixed_keys(), sc::Side::Server);
    pk::InnerPacketIter walk({data, size});
    while (auto p = walk.next()) {
        now += std::chrono::milliseconds(1);
        cl::dispatch(s, *p, now, out);
        cl::tick(s, now, out);
        check_bounds(s);
    }
    for (const auto& d : out)
        if (!server.open_envelope(d)) std::abort();
    return 0;
}
