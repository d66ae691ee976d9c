#pragma once
// The control socket: a Unix stream socket at the shared endpoint path, 0600 from the moment it is
// bound, a listen thread, a thread per connection and the thread that forwards the streaming core's
// events to every connection. Dropping the server stops it and removes the socket file.

#include <sys/types.h>

#include <memory>
#include <string>
#include <thread>

#include "core/expected.hpp"
#include "screen/server/ctl/state.hpp"

namespace quarn::screen::server::ctl {

class CtlServer {
public:
    // Binds and listens at screen_ctl::endpoint(), then starts the listen and forwarding threads.
    static quarn::expected<std::unique_ptr<CtlServer>, std::string> open(std::shared_ptr<CtlState> state);
    ~CtlServer();
    CtlServer(const CtlServer&) = delete;
    CtlServer& operator=(const CtlServer&) = delete;

    const std::string& path() const { return path_; }

private:
    CtlServer() = default;
    void accept_loop();

    std::shared_ptr<CtlState> state_;
    std::string path_;
    int listen_fd_ = -1;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::thread listener_;
    std::thread forwarder_;
};

// The forwarding thread's body: streaming events to control events and statistics windows, until
// "stopping" is set or the events end.
void event_forwarder(CtlState& state);

}  // namespace quarn::screen::server::ctl
