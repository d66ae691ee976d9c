#include "screen/transport/server/handshake.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>

#include "common/logging.hpp"
#include "core/crypto/aead.hpp"
#include "screen/common/wire.hpp"

namespace quarn::screen::common::server {
namespace {

using namespace std::chrono_literals;

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, 32> out{};
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available from OpenSSL");
    return out;
}

void warn(const char* text) {
    if (auto log = ::quarn::common::logger_for("quarn_screen_common")) log->warn("{}", text);
}

void drop_expired(HandshakeState& s, Clock::time_point now) {
    std::erase_if(s.hs2_cache, [&](const auto& e) { return e.second.expires <= now; });
}

crypto::Bytes hs2_body(const HandshakeState& s, std::uint32_t server_cid) {
    crypto::Bytes body{std::max<std::uint8_t>(s.config.max_version, 4)};
    wire::append(body, server_cid);
    body.push_back(s.config.audio_channels);
    wire::append(body, s.config.audio_sample_rate);
    body.push_back(kPlatformLinux);
    VideoInfo info;
    if (s.main_video_info) {
        info = *s.main_video_info;
    } else {
        info.parameter_sets = s.config.main_parameter_sets;
    }
    const auto encoded = info.encode();
    body.insert(body.end(), encoded.begin(), encoded.end());
    return body;
}

}  // namespace

Hs1Authorizer authorizer_for(std::shared_ptr<token::TokenAuthorizer> table) {
    return [table = std::move(table)](std::span<const std::uint8_t> hs1, Clock::time_point now) {
        return table->hs1_candidate(hs1, now);
    };
}

std::optional<crypto::Bytes> handle_handshake(HandshakeState& s, std::unique_lock<std::mutex>& lock,
                                              const Endpoint& peer, const IpAddress& local,
                                              std::span<const std::uint8_t> datagram, Clock::time_point now) {
    // Form first, so that a datagram that could never be an HS1 spends no one's handshake budget.
    if (datagram.size() < crypto::kHs1MinLen) return std::nullopt;
    if (!s.rate_limiter.allow(peer.ip, now)) return std::nullopt;
    drop_expired(s, now);
    const auto digest = sha256(datagram);
    if (auto hit = s.hs2_cache.find(peer); hit != s.hs2_cache.end() && hit->second.digest == digest &&
                                           crypto::hs1_try_open(hit->second.token, datagram)) {
        if (auto session = s.sessions.find(peer); session != s.sessions.end())
            session->second.last_heard = now;
        return hit->second.hs2;
    }
    const auto authorizer = s.config.authorizer;
    if (!authorizer || !*authorizer) return std::nullopt;
    lock.unlock();
    auto candidate = (*authorizer)(datagram, now);
    lock.lock();
    if (!candidate) return std::nullopt;

    const auto body = token::decode_hs1_body(candidate->body);
    if (!body) {
        warn("v7: HS1 body failed to decode despite authenticating");
        return std::nullopt;
    }
    const auto bound_elsewhere = [&](const token::Grant& g) {
        return g.client_address && *g.client_address != peer.ip;
    };
    if (bound_elsewhere(candidate->grant)) {
        warn("v7: HS1 rejected by grant address binding");
        return std::nullopt;
    }

    crypto::Key32 viewer_public{};
    std::memcpy(viewer_public.data(), datagram.data(), 32);
    crypto::Key32 server_private{};
    crypto::random_bytes(server_private);
    const auto server_public = core::crypto::x25519_public_key(server_private);
    const auto shared = server_public ? core::crypto::x25519(server_private, viewer_public) : server_public;
    OPENSSL_cleanse(server_private.data(), server_private.size());
    if (!server_public || !shared) return std::nullopt;  // a low-order viewer key

    std::array<std::uint8_t, 4> cid_bytes{};
    crypto::random_bytes(cid_bytes);
    const auto server_cid = wire::load<std::uint32_t>(cid_bytes.data());
    const auto box = crypto::hs2_box(*shared, candidate->token, *server_public);
    if (!box) {
        warn("v7: session derivation failed");
        return std::nullopt;
    }
    auto hs2 = crypto::hs2_seal(*box, *server_public, hs2_body(s, server_cid));
    const auto keys = crypto::session_keys(datagram, hs2, *shared, candidate->token);
    if (!keys) {
        warn("v7: session derivation failed");
        return std::nullopt;
    }

    const auto grant = candidate->commit(now);
    if (!grant) return std::nullopt;
    if (bound_elsewhere(*grant)) {
        warn("v7: HS1 rejected by grant address binding");
        return std::nullopt;
    }
    crypto::Key32 v2s{}, s2v{};
    std::memcpy(v2s.data(), keys->data(), 32);
    std::memcpy(s2v.data(), keys->data() + 32, 32);
    const auto bases = crypto::packet_number_bases(v2s, s2v);
    OPENSSL_cleanse(v2s.data(), v2s.size());
    OPENSSL_cleanse(s2v.data(), s2v.size());
    if (!bases) {
        warn("v7: session derivation failed");
        return std::nullopt;
    }

    Session session(peer, std::max<std::uint8_t>(std::min(s.config.max_version, body->version), 4), now);
    session.local = local;
    session.ext_version = std::max<std::uint8_t>(body->version, 1);
    session.os = body->os;
    session.handshake = true;
    for (const auto& spec : body->sources)
        if (std::find(grant->sources.begin(), grant->sources.end(), spec) != grant->sources.end())
            session.requested_sources.push_back(spec);
    if (!session.requested_sources.empty()) session.primary_source = session.requested_sources.front();
    session.grant_sources = grant->sources;
    session.grant_label = grant->label;
    session.viewer = grant->viewer;
    session.token = candidate->token;
    session.v7 = V7State{server_cid,         body->peer_cid, bases->video_pn_base,  bases->seq_pn_base,
                         bases->seq_pn_base, bases->epoch,   bases->stream_tag_mask};
    session.cipher.emplace(*keys, crypto::Side::Server);
    s.sessions.insert_or_assign(peer, std::move(session));

    drop_expired(s, now);
    if (s.hs2_cache.size() >= kMaxHs2Cache && !s.hs2_cache.contains(peer)) {
        const auto oldest = std::min_element(
            s.hs2_cache.begin(), s.hs2_cache.end(),
            [](const auto& a, const auto& b) { return a.second.expires < b.second.expires; });
        s.hs2_cache.erase(oldest);
    }
    s.hs2_cache.insert_or_assign(peer, Hs2CacheEntry{candidate->token, digest, hs2, now + 60s});
    if (auto log = ::quarn::common::logger_for("quarn_screen_common")) log->info("v7: handshake established");
    return hs2;
}

}  // namespace quarn::screen::common::server
