#include "screen/transport/client/connect.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/logging.hpp"
#include "core/crypto/aead.hpp"
#include "screen/common/token.hpp"
#include "screen/common/wire.hpp"
#include "screen/transport/server/sockets.hpp"

namespace quarn::screen::common::client {
namespace {

using namespace std::chrono_literals;

constexpr int kReceiveBuffer = 8 << 20;
constexpr int kSendBuffer = 64 << 10;
constexpr std::size_t kMaxSources = 255;

std::shared_ptr<spdlog::logger> log() {
    return ::quarn::common::logger_for("quarn_screen_client");
}

std::unexpected<Error> io_error() {
    return std::unexpected(Error::from_errno(errno));
}

bool set_read_timeout(int fd, std::chrono::milliseconds t) {
    const timeval tv{static_cast<time_t>(t.count() / 1000),
                     static_cast<suseconds_t>(t.count() % 1000 * 1000)};
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

bool unspecified(const Endpoint& e) {
    return e.port == 0 && std::all_of(e.ip.bytes.begin(), e.ip.bytes.end(), [](auto b) { return b == 0; });
}

std::expected<std::shared_ptr<Socket>, Error> open_socket(const ClientConfig& config) {
    Endpoint bind = config.bind;
    if (unspecified(bind) && bind.ip.v6 != config.server.ip.v6)
        bind = Endpoint{token::IpAddress{config.server.ip.v6, {}}, 0};
    const int fd = ::socket(bind.ip.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return io_error();
    auto socket = std::make_shared<Socket>(fd);
    socklen_t len = 0;
    const auto address = server::to_sockaddr(bind, len);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), len) != 0) return io_error();
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
    int granted = 0;
    socklen_t granted_len = sizeof granted;
    ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &granted_len);
    // The kernel's cap (net.core.rmem_max) is the same for every session: say it once.
    static std::once_flag logged;
    std::call_once(logged, [&] {
        if (auto l = log()) l->info("UDP receive buffer: requested 8 MiB, kernel granted {} bytes", granted);
    });
    if (!set_read_timeout(fd, 500ms)) return io_error();
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) return io_error();
    if (local.ss_family != AF_INET && local.ss_family != AF_INET6)
        return std::unexpected(
            Error{Error::Kind::Io, "unexpected local address family", 0, 0, 0, EAFNOSUPPORT});
    return socket;
}

struct Handshake {
    Bytes hs1;
    Bytes hs2;
    Endpoint from;
    ConnectedInfo info;
    crypto::SessionKeyMaterial keys{};
    SessionNumbers numbers;
};

std::expected<Handshake, Error> handshake(const Socket& socket, const ClientConfig& config) {
    const auto& token = *config.token;
    core::crypto::Key32 secret{};
    crypto::random_bytes(secret);
    // X25519 clamps the scalar itself; clamping here keeps the stored secret in the usual form.
    secret[0] &= 248;
    secret[31] = static_cast<std::uint8_t>((secret[31] & 127) | 64);
    struct Wipe {
        core::crypto::Key32& k;
        ~Wipe() { OPENSSL_cleanse(k.data(), k.size()); }
    } wipe{secret};
    const auto public_key = core::crypto::x25519_public_key(secret);
    if (!public_key) return std::unexpected(Error{Error::Kind::MalformedPacket});
    std::array<std::uint8_t, 4> cid{};
    crypto::random_bytes(cid);

    token::Hs1Body body;
    body.version = config.version < 5 ? 4 : config.version;
    body.peer_cid = wire::load<std::uint32_t>(cid.data());
    body.os = kPlatformLinux;
    const std::vector<std::string> single =
        config.single_source ? std::vector<std::string>{*config.single_source} : std::vector<std::string>{};
    const auto& sources = config.sources.empty() ? single : config.sources;
    body.sources.assign(sources.begin(),
                        sources.begin() + static_cast<std::ptrdiff_t>(std::min(sources.size(), kMaxSources)));
    Handshake h;
    h.hs1 = crypto::hs1_seal(token, *public_key, token::encode_hs1_body(body));

    const auto deadline = Clock::now() + config.handshake_timeout;
    Bytes buffer(128 * 1024);
    while (Clock::now() < deadline) {
        if (auto sent = socket.send_to(config.server, h.hs1); !sent) return std::unexpected(sent.error());
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = ::recvfrom(socket.fd(), buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT || errno == EINTR) continue;
            return io_error();
        }
        const std::span datagram(buffer.data(), static_cast<std::size_t>(n));
        if (datagram.size() < crypto::kHs1MinLen) continue;
        core::crypto::Key32 server_public{};
        std::copy_n(datagram.begin(), 32, server_public.begin());
        auto shared = core::crypto::x25519(secret, server_public);
        if (!shared) continue;
        struct WipeShared {
            core::crypto::Key32& k;
            ~WipeShared() { OPENSSL_cleanse(k.data(), k.size()); }
        } wipe_shared{*shared};
        const auto box = crypto::hs2_box(*shared, token, server_public);
        if (!box) continue;
        const auto opened = crypto::hs2_open(*box, datagram);
        if (!opened) continue;
        const auto& b = *opened;
        if (b.size() < 9) return std::unexpected(Error{Error::Kind::MalformedPacket});
        auto video = VideoInfo::decode(std::span(b).subspan(9));
        if (!video) return std::unexpected(Error{Error::Kind::MalformedPacket});
        h.hs2.assign(datagram.begin(), datagram.end());
        h.from = server::from_sockaddr(from);
        h.info.video_info = std::move(*video);
        h.info.server_version = b[0];
        h.info.server_cid = wire::load<std::uint32_t>(b.data() + 1);
        h.info.flag_byte = b[5];
        h.info.flag = b[5] != 0;
        h.info.word = wire::load<std::uint16_t>(b.data() + 6);
        h.info.server_platform = b[8];
        h.info.handshake = true;
        const auto keys = crypto::session_keys(h.hs1, h.hs2, *shared, token);
        if (!keys) return std::unexpected(Error{Error::Kind::MalformedPacket});
        h.keys = *keys;
        core::crypto::Key32 v2s{}, s2v{};
        std::copy_n(keys->begin(), 32, v2s.begin());
        std::copy_n(keys->begin() + 32, 32, s2v.begin());
        const auto bases = crypto::packet_number_bases(v2s, s2v);
        OPENSSL_cleanse(v2s.data(), v2s.size());
        OPENSSL_cleanse(s2v.data(), s2v.size());
        if (!bases) return std::unexpected(Error{Error::Kind::MalformedPacket});
        h.numbers.client_cid = body.peer_cid;
        h.numbers.server_cid = h.info.server_cid;
        h.numbers.tag_mask = bases->stream_tag_mask;
        h.numbers.tx_epoch = h.numbers.rx_epoch = bases->epoch;
        h.numbers.video_base = bases->video_pn_base;
        h.numbers.next_seq = bases->seq_pn_base;
        return h;
    }
    return std::unexpected(Error{Error::Kind::HandshakeTimeout});
}

}  // namespace

std::expected<std::unique_ptr<MediaClient>, Error> MediaClient::connect(ClientConfig config) {
    auto socket = open_socket(config);
    if (!socket) return std::unexpected(socket.error());
    if (!config.token) return std::unexpected(Error{Error::Kind::TokenRequired});
    auto hs = handshake(**socket, config);
    if (!hs) return std::unexpected(hs.error());

    if (hs->from != config.server) {
        if (auto l = log())
            l->info(
                "server replies from {} instead of {}; datagrams keep going to {} and traffic is accepted "
                "from {}",
                server::to_string(hs->from), server::to_string(config.server),
                server::to_string(config.server), server::to_string(hs->from));
    }
    if (auto l = log()) l->debug("v7 handshake complete (server cid {:#x})", hs->info.server_cid);
    if (hs->info.server_version != 0) config.version = std::min(config.version, hs->info.server_version);
    if (!set_read_timeout((*socket)->fd(), 200ms)) return io_error();

    std::unique_ptr<MediaClient> client(new MediaClient());
    client->target_ = config.server;
    client->socket_ = *socket;
    const auto now = Clock::now();
    client->state_ = std::make_shared<ClientState>(std::move(config), hs->keys, hs->numbers, now);
    OPENSSL_cleanse(hs->keys.data(), hs->keys.size());
    client->state_->accept_from = hs->from;
    client->state_->pending_connected = std::move(hs->info);

    const int duplicate = ::fcntl(client->socket_->fd(), F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) return io_error();
    try {
        client->thread_ = std::thread([fd = duplicate, state = client->state_, stop = client->stop_,
                                       finished = client->finished_, target = client->target_] {
            recv_loop(fd, state, stop, target);
            finished->store(true);
        });
    } catch (const std::system_error& e) {
        ::close(duplicate);
        return std::unexpected(Error::from_errno(e.code().value()));
    }
    if (auto queued = client->enqueue_command(static_cast<std::uint8_t>(packet::PacketType::Start), {});
        !queued)
        return std::unexpected(queued.error());
    return client;
}

MediaClient::~MediaClient() {
    stop_->store(true);
    if (thread_.joinable()) thread_.join();
}

std::expected<void, Error> MediaClient::enqueue_command(std::uint8_t type, Bytes payload) {
    std::vector<Bytes> out;
    {
        std::lock_guard lock(state_->mutex);
        if (auto r = queue_command(*state_, type, std::move(payload), Clock::now(), out); !r) return r;
    }
    socket_->send_all(target_, out);
    return {};
}

std::expected<void, Error> MediaClient::enqueue_mgmt(const MgmtRequest& request) {
    auto bytes = encode_request(request);
    if (!bytes) return std::unexpected(bytes.error());
    return enqueue_command(static_cast<std::uint8_t>(packet::PacketType::Mgmt), std::move(*bytes));
}

void MediaClient::disconnect() {
    Bytes datagram;
    {
        std::lock_guard lock(state_->mutex);
        state_->pending_command.reset();
        state_->commands.clear();
        state_->command_bytes = 0;
        datagram = session_out(*state_, static_cast<std::uint8_t>(packet::PacketType::Disconnect), 0,
                               ++state_->command_counter, {});
    }
    (void)socket_->send_to(target_, datagram);
}

Endpoint MediaClient::local() const {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    ::getsockname(socket_->fd(), reinterpret_cast<sockaddr*>(&local), &len);
    return server::from_sockaddr(local);
}

}  // namespace quarn::screen::common::client
