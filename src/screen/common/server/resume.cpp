/*
 * Takes a snapshot of the live sessions so that another process can carry them on, and records
 * which numbers that snapshot reserves. resumable_sessions reads the state and writes frame and
 * packet counters ahead of their present values. commit_leases is given such entries after they
 * are written and stores the raised values in the state as leases. An entry without keys is listed
 * by the first and ignored by the second.
 */
#include "screen/common/server/resume.hpp"

#include <algorithm>

namespace quarn::screen::common::server {

std::vector<ResumableSession> resumable_sessions(const ServerState& state) {
    std::uint64_t top = 0;
    for (const auto& [id, st] : state.streams)
        top = std::max<std::uint64_t>(top, st.frame_counter);
    // One lease serves all streams: the highest counter plus the block, capped at 32 bits.
    // Counters of 40 and 900 with a block of 1000 give 1900 for both.
    const auto frame_lease = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(top + state.config.frame_lease_block, 0xffffffffu));
    constexpr std::uint64_t kSequencedSpace = (std::uint64_t{1} << 60) - 1;
    std::vector<ResumableSession> out;
    for (const auto& [peer, s] : state.sessions) {
        if (!s.active || !s.handshake) continue;
        ResumableSession r{
            peer,    s.version,    s.ext_version,     s.os, {},  s.grant_sources, s.grant_label,
            s.token, std::nullopt, s.command_sent_no, {},   s.v7};
        // Only the copy in r moves ahead; the live session keeps its own counter.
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
        // The peer address alone is not enough. Bytes 32 to 63 of the keys hold the send key, and
        // an entry written under another key must not lend its packet numbers to this one.
        for (const auto& e : written)
            if (e.peer == peer && e.keys && e.v7 &&
                std::equal(s.cipher->send_key().begin(), s.cipher->send_key().end(), e.keys->begin() + 32))
                s.seq_lease = e.v7->next_seq_pn;
    }
    state.lease_renewal_asked.reset();
}

}  // namespace quarn::screen::common::server
