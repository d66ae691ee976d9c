#include "server/runtime/seams.hpp"

namespace quarn::server::runtime {

StartupSeams default_startup_seams() {
    // Every seam stays empty until its subsystem lands: the server then serves TLS on its client port
    // and closes each connection cleanly after the handshake.
    return StartupSeams{};
}

}  // namespace quarn::server::runtime
