#pragma once
// What the application model uses of its connection to the selected server: the client library's
// StreamingClient in the application, a stand-in in tests.

#include <optional>
#include <string>

#include "core/expected.hpp"
#include "core/protocol/message.hpp"

namespace quarn::app::app_state {

class ClientConnection {
public:
    virtual ~ClientConnection() = default;
    // Routes one message to the server (primary, terminal or request connection); never waits.
    virtual expected<void, std::string> send_message(core::protocol::Message message) = 0;
    // Closes every connection of the client; later sends fail.
    virtual void close_all_terminal_sessions() = 0;
};

}  // namespace quarn::app::app_state
