#include "screen/transport/server/resume.hpp"

#include <algorithm>

namespace quarn::screen::common::server {

std::vector<ResumableSession> resumable_sessions(const ServerState& state) {
    std::uint64_t top = 0;
    for (const auto& [id, st] : state.streams)
        top = std::max<std::uint64_t>(top, st.frame_counter);
    const auto frame_lease = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(top + state.config.frame_lease_block, 0xffffffffu));
    constexpr std::uint64_t kSequencedSpace = (std::uint64_t{1} << 60) - 1;
    std::vector<ResumableSession> out;
    for (const auto& [peer, s] : state.sessions) {
        if (!s.active || !s.handshake) continue;
        ResumableSession r{
            peer,    s.version,    s.ext_version,     s.os, {},   s.grant_sources, s.grant_label,
            s.token, std::nullopt, s.command_sent_no, {},   s.v7, s.viewer};
        if (r.v7)
            r.v7->next_seq_pn = std::min(r.v7->next_seq_pn + state.config.seq_lease_block, kSequencedSpace);
        if (s.cipher) {
            // [viewer-to-server key][server-to-viewer key][viewer-to-server base][server-to-viewer base]
            crypto::SessionKeyMaterial k{};
            std::copy_n(s.cipher->receive_key().begin(), 32, k.begin());
            std::copy_n(s.cipher->send_key().begin(), 32, k.begin() + 32);
            std::copy_n(s.cipher->receive_base().begin(), 12, k.begin() + 64);
            std::copy_n(s.cipher->send_base().begin(), 12, k.begin() + 76);
            r.keys = k;
        }
        for (const auto& [id, frames] : s.subscriptions) {
            const auto it = state.streams.find(id);
            if (it == state.streams.end()) continue;
            r.sources.push_back(it->second.spec);
            r.stream_frames.emplace_back(it->second.spec, frame_lease);
        }
        // The lease must reach the next process even when the session watches nothing right now.
        if (r.stream_frames.empty()) r.stream_frames.emplace_back("", frame_lease);
        out.push_back(std::move(r));
    }
    return out;
}

void commit_leases(ServerState& state, const std::vector<ResumableSession>& written) {
    std::optional<std::uint32_t> frame_lease;
    for (const auto& e : written) {
        if (!e.keys) continue;
        if (!frame_lease) frame_lease = 0;
        for (const auto& [spec, frame] : e.stream_frames)
            frame_lease = std::max(*frame_lease, frame);
    }
    state.frame_lease = frame_lease;
    for (auto& [peer, s] : state.sessions) {
        s.seq_lease.reset();
        if (!s.cipher) continue;
        for (const auto& e : written)
            if (e.peer == peer && e.keys && e.v7 &&
                std::equal(s.cipher->send_key().begin(), s.cipher->send_key().end(), e.keys->begin() + 32))
                s.seq_lease = e.v7->next_seq_pn;
    }
    state.lease_renewal_asked.reset();
}

std::size_t restore_sessions(ServerState& state, const std::vector<ResumableSession>& saved,
                             Clock::time_point now) {
    constexpr std::uint32_t kCommandSkip = 64;
    constexpr std::uint64_t kSequencedSkip = 65536;
    constexpr std::uint64_t kFrameSkip = 2048;
    std::uint64_t floor = state.frame_floor;
    for (const auto& e : saved)
        for (const auto& [spec, frame] : e.stream_frames)
            floor = std::max(floor, std::min<std::uint64_t>(std::uint64_t{frame} + kFrameSkip, 0xffffffffu));
    std::size_t created = 0;
    for (const auto& e : saved) {
        // Every packet of a session is sealed: one without keys and numbering could send nothing, and
        // an active one would stop the send loop.
        if (state.sessions.contains(e.peer) || !e.keys || !e.v7) continue;
        Session s(e.peer, e.version, now);
        s.ext_version = e.ext_version;
        s.os = e.os;
        s.grant_sources = e.grant_sources;
        s.grant_label = e.grant_label;
        s.viewer = e.viewer;
        s.token = e.token;
        s.active = true;
        s.handshake = true;
        s.restored_at = now;
        s.command_sent_no = e.command_sent_no + kCommandSkip;
        s.cipher.emplace(*e.keys, crypto::Side::Server);
        s.v7 = e.v7;
        s.v7->next_seq_pn += kSequencedSkip;
        s.seq_lease = s.v7->next_seq_pn;  // nothing sealed until this process's file is committed
        std::vector<std::string> specs = e.sources;
        if (specs.empty() && !e.grant_sources) specs.push_back("");
        std::vector<std::uint16_t> ids;
        for (const auto& spec : specs) {
            ids.push_back(state.stream_for_spec(spec));
            s.subscriptions[ids.back()];
        }
        if (!e.sources.empty()) s.primary_source = e.sources.front();
        s.requested_sources = e.sources;
        const auto peer = e.peer;
        const auto hello = event::ClientHello{s.grant_label, s.primary_source, peer, s.os, s.ext_version};
        state.sessions.insert_or_assign(peer, std::move(s));
        ++created;
        state.emit(hello);
        for (std::size_t i = 0; i < specs.size(); ++i)
            state.emit(event::Subscribe{peer, ids[i], specs[i]});
    }
    // Stream ids may map to other specs than before, so every stream, and every later one, numbers its
    // frames above all that the saved leases cover.
    state.frame_floor = static_cast<std::uint32_t>(floor);
    std::uint32_t top = 0;
    for (auto& [id, st] : state.streams) {
        st.frame_counter = std::max(st.frame_counter, state.frame_floor);
        top = std::max(top, st.frame_counter);
    }
    if (created > 0) state.frame_lease = state.frame_lease ? std::min(*state.frame_lease, top) : top;
    return created;
}

}  // namespace quarn::screen::common::server
