#include "server/port_forward/proxied_peers.hpp"

#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace quarn::server::port_forward {

namespace {

struct Marks {
    std::mutex mutex;
    std::multiset<std::pair<std::string, std::uint16_t>> ends;
};

Marks& marks() {
    // Never dropped: connection tasks may end after everything else.
    static auto* all = new Marks;
    return *all;
}

}  // namespace

ProxiedPeerMark::ProxiedPeerMark(common::PeerAddress local) : local_(std::move(local)) {
    auto& all = marks();
    std::lock_guard lock(all.mutex);
    all.ends.emplace(local_->ip, local_->port);
}

ProxiedPeerMark::ProxiedPeerMark(ProxiedPeerMark&& other) noexcept
    : local_(std::exchange(other.local_, {})) {}

ProxiedPeerMark& ProxiedPeerMark::operator=(ProxiedPeerMark&& other) noexcept {
    if (this != &other) {
        ProxiedPeerMark dropped(std::move(*this));
        local_ = std::exchange(other.local_, {});
    }
    return *this;
}

ProxiedPeerMark::~ProxiedPeerMark() {
    if (!local_) return;
    auto& all = marks();
    std::lock_guard lock(all.mutex);
    if (auto it = all.ends.find({local_->ip, local_->port}); it != all.ends.end()) all.ends.erase(it);
}

bool is_proxied_peer(const common::PeerAddress& peer) {
    auto& all = marks();
    std::lock_guard lock(all.mutex);
    return all.ends.contains({peer.ip, peer.port});
}

}  // namespace quarn::server::port_forward
