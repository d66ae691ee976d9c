#include "screen/transport/client/send.hpp"

#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/logging.hpp"
#include "screen/transport/server/sockets.hpp"

namespace quarn::screen::common::client {
namespace {

using packet::PacketType;

std::shared_ptr<spdlog::logger> log() {
    return ::quarn::common::logger_for("quarn_screen_client");
}

constexpr auto kMgmt = static_cast<std::uint8_t>(PacketType::Mgmt);

}  // namespace

Socket::~Socket() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<void, Error> Socket::send_to(const Endpoint& to, std::span<const std::uint8_t> datagram) const {
    socklen_t len = 0;
    const auto address = server::to_sockaddr(to, len);
    for (;;) {
        if (::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                     len) >= 0)
            return {};
        if (errno != EINTR) return std::unexpected(Error::from_errno(errno));
    }
}

void Socket::send_all(const Endpoint& to, const std::vector<Bytes>& datagrams) const {
    for (const auto& d : datagrams)
        (void)send_to(to, d);
}

Bytes v7_out(ClientState& s, std::uint8_t type, std::uint16_t stream, std::uint32_t number,
             std::uint16_t index, std::span<const std::uint8_t> payload, std::uint16_t aux) {
    auto& n = s.numbers;
    std::uint64_t pn = 0;
    if (type == static_cast<std::uint8_t>(PacketType::Video) ||
        type == static_cast<std::uint8_t>(PacketType::FecParity)) {
        pn = packet::video_pn(n.video_base, number, index);
    } else {
        pn = (n.next_seq++ & packet::kBaseMask) | packet::kSequencedBit;
    }
    const auto plain = packet::build_inner_packet({type, stream, aux, index, number}, payload);
    return s.cipher->seal_envelope(n.server_cid, n.tx_epoch, static_cast<std::uint16_t>(stream ^ n.tag_mask),
                                   pn, plain);
}

std::expected<Bytes, Error> encode_request(const MgmtRequest& request) {
    if (const auto* paste = std::get_if<mgmt::Paste>(&request);
        paste && paste->bytes.size() > mgmt::Paste::kMax)
        return std::unexpected(Error{Error::Kind::PasteTooLong, {}, paste->bytes.size(), mgmt::Paste::kMax});
    if (const auto* sub = std::get_if<mgmt::Subscribe>(&request); sub && sub->spec.size() > 0xFFFF)
        return std::unexpected(Error{Error::Kind::MalformedPacket});
    auto bytes = encode_mgmt_request(request);
    const bool variable =
        std::holds_alternative<mgmt::Paste>(request) || std::holds_alternative<mgmt::Subscribe>(request);
    if (!variable) bytes.resize(kMgmtFixedLen, 0);
    return bytes;
}

std::expected<void, Error> queue_command(ClientState& s, std::uint8_t type, Bytes payload,
                                         Clock::time_point now, std::vector<Bytes>& out) {
    if (s.command_bytes + payload.size() > kCommandQueueBytes)
        return std::unexpected(
            Error{Error::Kind::QueueFull, {}, s.command_bytes + payload.size(), kCommandQueueBytes});
    s.command_bytes += payload.size();
    s.commands.push_back({type, std::move(payload)});
    promote_if_idle(s, now, out);
    return {};
}

void promote_if_idle(ClientState& s, Clock::time_point now, std::vector<Bytes>& out) {
    if (s.pending_command || s.commands.empty()) return;
    auto next = std::move(s.commands.front());
    s.commands.pop_front();
    s.command_bytes -= next.payload.size();
    PendingCommand p;
    p.type = next.type;
    p.number = ++s.command_counter;
    p.first_sent = p.last_sent = now;
    std::optional<mgmt::Rekey> rekey;
    if (p.type == kMgmt)
        if (auto request = decode_mgmt_request(next.payload))
            if (auto* r = std::get_if<mgmt::Rekey>(&*request)) rekey = *r;
    auto datagram = session_out(s, p.type, 0, p.number, next.payload);
    out.push_back(datagram);
    if (rekey) {
        // The request itself travels under the old base; everything after it under the new one.
        p.datagram = std::move(datagram);
        s.cipher->rekey_send(rekey->receive_base);
        s.numbers.tx_epoch = rekey->epoch;
    }
    p.payload = std::move(next.payload);
    s.pending_command = std::move(p);
}

void command_timers(ClientState& s, Clock::time_point now, std::vector<Bytes>& out) {
    if (auto& p = s.pending_command) {
        if (now - p->first_sent > s.config.handshake_timeout) {
            if (auto l = log()) l->warn("discarding unacked command {}", p->number);
            p.reset();
        } else if (now - p->last_sent >= s.config.command_resend) {
            out.push_back(p->datagram ? *p->datagram : session_out(s, p->type, 0, p->number, p->payload));
            p->last_sent = now;
        }
    }
    promote_if_idle(s, now, out);
}

Bytes refresh_datagram(ClientState& s) {
    const auto request = *encode_request(mgmt::RefreshAll{});
    return session_out(s, kMgmt, 0, ++s.command_counter, request);
}

void RefreshHandle::refresh() const {
    Bytes datagram;
    {
        std::lock_guard lock(state_->mutex);
        datagram = refresh_datagram(*state_);
    }
    (void)socket_->send_to(target_, datagram);
}

}  // namespace quarn::screen::common::client
