#include "server/relay/udp_pairing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

#include "common/atomic_write.hpp"
#include "server/relay/log.hpp"
#include "server/runtime/tcp_socket.hpp"

namespace quarn::server::relay {

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kReceiveBuffer = 1 << 20;
constexpr int kSendBuffer = 4 << 20;
constexpr std::size_t kDatagramBuffer = 65536;

// Enlarges the buffers; the kernel caps them at net.core.[rw]mem_max, so what was granted is logged once.
void tune_buffers(udp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::receive_buffer_size(kReceiveBuffer), ignored);
    socket.set_option(asio::socket_base::send_buffer_size(kSendBuffer), ignored);
    static std::once_flag logged;
    std::call_once(logged, [&] {
        asio::socket_base::receive_buffer_size receive;
        asio::socket_base::send_buffer_size send;
        boost::system::error_code e1, e2;
        socket.get_option(receive, e1);
        socket.get_option(send, e2);
        relay_log()->info("Relay UDP socket buffers granted: receive={} send={} (asked {} and {})",
                          e1 ? -1 : receive.value(), e2 ? -1 : send.value(), kReceiveBuffer, kSendBuffer);
    });
}

quarn::expected<udp::socket, boost::system::error_code> bind_ipv4_any(const asio::any_io_executor& executor) {
    udp::socket socket(executor);
    boost::system::error_code ec;
    socket.open(udp::v4(), ec);
    if (!ec) runtime::set_close_on_exec(socket.native_handle());
    if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    if (ec) return quarn::unexpected(ec);
    tune_buffers(socket);
    socket.non_blocking(true, ec);
    if (ec) return quarn::unexpected(ec);
    return socket;
}

asio::ip::address unmapped(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address;
}

std::string debug_quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + '"';
}

std::string endpoint_text(const udp::endpoint& endpoint) {
    const auto address = endpoint.address();
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
    return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

// "60s", "250ms", "1.5s".
std::string duration_text(Clock::duration span) {
    using namespace std::chrono;
    if (span % seconds(1) == Clock::duration::zero())
        return fmt::format("{}s", duration_cast<seconds>(span).count());
    if (span < seconds(1) && span % milliseconds(1) == Clock::duration::zero())
        return fmt::format("{}ms", duration_cast<milliseconds>(span).count());
    return fmt::format("{}s", duration_cast<duration<double>>(span).count());
}

asio::io_context::executor_type io_executor_of(const asio::any_io_executor& executor) {
    const auto* io = executor.target<asio::io_context::executor_type>();
    if (!io) throw std::invalid_argument("relay UDP pairings need an io_context's executor");
    return *io;
}

}  // namespace

quarn::expected<udp::socket, boost::system::error_code> bind_tuned_udp_socket_dualstack(
    const asio::any_io_executor& executor, std::uint16_t port) {
    udp::socket socket(executor);
    boost::system::error_code ec;
    socket.open(udp::v6(), ec);
    if (ec) return quarn::unexpected(ec);
    runtime::set_close_on_exec(socket.native_handle());
    boost::system::error_code ignored;
    socket.set_option(asio::ip::v6_only(false), ignored);
    socket.bind(udp::endpoint(asio::ip::address_v6::any(), port), ec);
    if (ec) return quarn::unexpected(ec);
    tune_buffers(socket);
    socket.non_blocking(true, ec);
    if (ec) return quarn::unexpected(ec);
    return socket;
}

// One pairing's forwarding task. Every handler runs on the pairing's strand; the two receive buffers
// are the pairing's own and each datagram is sent from where it was received, so relaying allocates
// nothing per datagram.
class RelayUdpAllocator::Pairing : public std::enable_shared_from_this<Pairing> {
public:
    Pairing(asio::io_context::executor_type executor, std::string id, udp::socket public_socket,
            udp::socket outbound_socket, udp::endpoint target, std::optional<asio::ip::address> expected,
            Clock::duration start_timeout, Clock::duration idle_timeout, std::weak_ptr<Table> table)
        : strand_(asio::make_strand(executor)),
          id_(std::move(id)),
          public_(std::move(public_socket)),
          outbound_(std::move(outbound_socket)),
          target_(target),
          expected_(expected),
          start_timeout_(start_timeout),
          idle_timeout_(idle_timeout),
          timer_(strand_),
          table_(std::move(table)),
          last_activity_(Clock::now()) {}

    void start() {
        asio::dispatch(strand_, [self = shared_from_this()] {
            self->receive_public();
            self->receive_outbound();
            self->arm_timer();
        });
    }

    // Release: ends the task without touching the table (the caller took the entry out).
    void stop() {
        asio::post(strand_, [self = shared_from_this()] { self->close(); });
    }

private:
    void receive_public() {
        public_.async_receive_from(
            asio::buffer(public_buffer_), public_from_,
            asio::bind_executor(strand_,
                                [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                                    self->on_public(ec, n);
                                }));
    }
    void receive_outbound() {
        outbound_.async_receive_from(
            asio::buffer(outbound_buffer_), outbound_from_,
            asio::bind_executor(strand_,
                                [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                                    self->on_outbound(ec, n);
                                }));
    }

    void on_public(boost::system::error_code ec, std::size_t n) {
        if (ended_) return;
        if (ec) {
            if (ec == asio::error::operation_aborted) return;
            relay_log()->warn("Relay UDP pairing {} public recv failed: {}", id_, ec.message());
            end_by_itself();
            return;
        }
        if (!client_) {
            if (expected_ && unmapped(public_from_.address()) != *expected_) {
                receive_public();
                return;
            }
            client_ = public_from_;
            relay_log()->info("Relay UDP pairing {} pinned to client {}", id_, endpoint_text(*client_));
        } else if (public_from_ != *client_) {
            receive_public();
            return;
        }
        last_activity_ = Clock::now();
        boost::system::error_code send_error;
        outbound_.send_to(asio::buffer(public_buffer_.data(), n), target_, 0, send_error);
        if (send_error)
            relay_log()->warn("Relay UDP pairing {} forward to {} failed: {}", id_, endpoint_text(target_),
                              send_error.message());
        receive_public();
    }

    void on_outbound(boost::system::error_code ec, std::size_t n) {
        if (ended_) return;
        if (ec) {
            if (ec == asio::error::operation_aborted) return;
            relay_log()->warn("Relay UDP pairing {} outbound recv failed: {}", id_, ec.message());
            end_by_itself();
            return;
        }
        if (client_) {
            last_activity_ = Clock::now();
            boost::system::error_code send_error;
            public_.send_to(asio::buffer(outbound_buffer_.data(), n), *client_, 0, send_error);
            if (send_error)
                relay_log()->warn("Relay UDP pairing {} forward to client {} failed: {}", id_,
                                  endpoint_text(*client_), send_error.message());
        }
        receive_outbound();
    }

    Clock::time_point deadline() const { return last_activity_ + (client_ ? idle_timeout_ : start_timeout_); }

    // The timer is set only when it fires, not per datagram: it wakes at the deadline known then and
    // sleeps again when activity has moved the deadline on.
    void arm_timer() {
        timer_.expires_at(deadline());
        timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (ec || self->ended_) return;
            if (Clock::now() < self->deadline()) {
                self->arm_timer();
                return;
            }
            if (self->client_)
                relay_log()->info("Relay UDP pairing {} reaped after idle timeout", self->id_);
            else
                relay_log()->info("Relay UDP pairing {} reaped: no client datagram within {}", self->id_,
                                  duration_text(self->start_timeout_));
            self->end_by_itself();
        });
    }

    void end_by_itself() {
        if (auto table = table_.lock()) {
            std::lock_guard lock(table->mutex);
            auto it = table->pairings.find(id_);
            if (it != table->pairings.end() && it->second.get() == this) table->pairings.erase(it);
        }
        close();
    }

    void close() {
        if (ended_) return;
        ended_ = true;
        boost::system::error_code ignored;
        timer_.cancel();
        public_.close(ignored);
        outbound_.close(ignored);
    }

    // Over the io_context's own executor: a strand over a type-erased one allocates a little for every
    // handler it runs (its queries of the executor's properties).
    asio::strand<asio::io_context::executor_type> strand_;
    std::string id_;
    udp::socket public_;
    udp::socket outbound_;
    udp::endpoint target_;
    std::optional<asio::ip::address> expected_;
    Clock::duration start_timeout_;
    Clock::duration idle_timeout_;
    asio::steady_timer timer_;
    std::weak_ptr<Table> table_;

    Clock::time_point last_activity_;
    std::optional<udp::endpoint> client_;
    bool ended_ = false;
    udp::endpoint public_from_;
    udp::endpoint outbound_from_;
    std::array<unsigned char, kDatagramBuffer> public_buffer_;
    std::array<unsigned char, kDatagramBuffer> outbound_buffer_;
};

RelayUdpAllocator::RelayUdpAllocator(asio::any_io_executor executor, Options options)
    : executor_(std::move(executor)), io_executor_(io_executor_of(executor_)), options_(options) {}

RelayUdpAllocator::~RelayUdpAllocator() {
    std::map<std::string, std::shared_ptr<Pairing>> pairings;
    {
        std::lock_guard lock(table_->mutex);
        pairings.swap(table_->pairings);
    }
    for (auto& [id, pairing] : pairings)
        pairing->stop();
}

quarn::expected<UdpPairingAllocation, std::string> RelayUdpAllocator::allocate(
    const std::string& target_ip, std::uint16_t target_port, std::optional<std::string> expected_client) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(target_ip, ec);
    if (ec)
        return quarn::unexpected(fmt::format("invalid screen-server target IP {}", debug_quoted(target_ip)));
    address = unmapped(address);
    std::optional<asio::ip::address> expected;
    if (expected_client) {
        auto parsed = asio::ip::make_address(*expected_client, ec);
        if (ec) return quarn::unexpected(fmt::format("invalid client IP {}", debug_quoted(*expected_client)));
        expected = unmapped(parsed);
    }

    // A random free port of the range: the first free one would be the one a stranger tries first.
    std::vector<std::uint16_t> ports;
    for (std::uint32_t port = options_.port_start; port <= options_.port_end; ++port)
        ports.push_back(static_cast<std::uint16_t>(port));
    static thread_local std::mt19937 random{std::random_device{}()};
    std::shuffle(ports.begin(), ports.end(), random);
    std::optional<udp::socket> public_socket;
    std::optional<boost::system::error_code> last_error;
    for (const auto port : ports) {
        auto bound = bind_tuned_udp_socket_dualstack(executor_, port);
        if (bound) {
            public_socket.emplace(std::move(*bound));
            break;
        }
        last_error = bound.error();
    }
    if (!public_socket)
        return quarn::unexpected(
            fmt::format("no free UDP port in relay range {}-{}: {}", options_.port_start, options_.port_end,
                        last_error ? fmt::format("Some(Os {{ code: {}, message: {} }})", last_error->value(),
                                                 debug_quoted(last_error->message()))
                                   : std::string("None")));
    const auto public_port = public_socket->local_endpoint(ec).port();

    auto outbound =
        address.is_v6() ? bind_tuned_udp_socket_dualstack(executor_, 0) : bind_ipv4_any(executor_);
    if (!outbound) return quarn::unexpected(outbound.error().message());

    const udp::endpoint target(address, target_port);
    auto id = common::random_uuid_v4();
    auto pairing =
        std::make_shared<Pairing>(io_executor_, id, std::move(*public_socket), std::move(*outbound), target,
                                  expected, options_.start_timeout, options_.idle_timeout, table_);
    {
        std::lock_guard lock(table_->mutex);
        table_->pairings.emplace(id, pairing);
    }
    pairing->start();
    relay_log()->info("Relay UDP pairing {} allocated on port {} toward {}", id, public_port,
                      endpoint_text(target));
    return UdpPairingAllocation{std::move(id), public_port};
}

void RelayUdpAllocator::release(const std::string& pairing) {
    std::shared_ptr<Pairing> entry;
    {
        std::lock_guard lock(table_->mutex);
        auto it = table_->pairings.find(pairing);
        if (it == table_->pairings.end()) return;
        entry = std::move(it->second);
        table_->pairings.erase(it);
    }
    entry->stop();
    relay_log()->info("Relay UDP pairing {} released", pairing);
}

bool RelayUdpAllocator::contains(const std::string& pairing) const {
    std::lock_guard lock(table_->mutex);
    return table_->pairings.contains(pairing);
}

}  // namespace quarn::server::relay
