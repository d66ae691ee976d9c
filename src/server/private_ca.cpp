#include "server/private_ca.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "common/private_ca.hpp"
#include "server/runtime/env.hpp"

namespace quarn::server {

namespace {

constexpr std::int64_t kRenewBeforeSecs = 2'592'000;  // 30 days

std::int64_t system_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// An address worth a SAN: not loopback, unspecified or multicast.
std::optional<std::string> usable_address(const sockaddr* sa) {
    char text[64] = {};
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        const std::uint32_t a = ntohl(in->sin_addr.s_addr);
        if ((a >> 24) == 127 || a == 0 || (a >> 28) == 0xE) return std::nullopt;
        if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) return std::nullopt;
        return std::string(text);
    }
    if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        const auto& b = in6->sin6_addr.s6_addr;
        if (IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr) || IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) || b[0] == 0xFF)
            return std::nullopt;
        if (!inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) return std::nullopt;
        return std::string(text);
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string> automatic_sans() {
    std::vector<std::string> names = {"localhost", "127.0.0.1", "::1"};
    std::array<char, 256> host{};
    if (::gethostname(host.data(), host.size() - 1) == 0) {
        if (auto name = common::normalize_san(host.data())) names.push_back(std::move(*name));
    }
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (ifaddrs* it = list; it; it = it->ifa_next) {
            if (!it->ifa_addr) continue;
            auto address = usable_address(it->ifa_addr);
            if (!address) continue;
            if (auto normalized = common::normalize_san(*address)) names.push_back(std::move(*normalized));
        }
        ::freeifaddrs(list);
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

expected<std::vector<std::string>, std::string> combined_sans(const std::vector<std::string>& automatic,
                                                              const std::vector<std::string>& extra) {
    std::vector<std::string> all = automatic;
    all.insert(all.end(), extra.begin(), extra.end());
    return common::normalize_sans(all);
}

expected<std::vector<std::string>, std::string> combined_sans(const std::vector<std::string>& extra) {
    return combined_sans(automatic_sans(), extra);
}

std::shared_ptr<const runtime::TlsIdentity> ReloadableCertificate::resolve() const {
    std::shared_lock lock(cell_->mutex);
    return cell_->identity;
}

PrivateCaManager::Paths PrivateCaManager::paths_in(const std::filesystem::path& folder) {
    return Paths{folder / "root-ca.pem", folder / "root-ca.key", folder / "server.crt",
                 folder / "server.key"};
}

PrivateCaManager::PrivateCaManager(Paths paths, Options options)
    : paths_(std::move(paths)), options_(std::move(options)) {
    if (!options_.now) options_.now = &system_now;
    if (!options_.automatic_sans) options_.automatic_sans = [] { return server::automatic_sans(); };
}

bool PrivateCaManager::certificate_fits(const std::vector<std::string>& desired) const {
    auto info = common::certificate_info(paths_.cert);
    if (!info) return false;
    auto sans = common::normalize_sans(info->sans);
    if (!sans || *sans != desired) return false;
    return options_.now() + kRenewBeforeSecs < info->not_after_unix;
}

expected<void, std::string> PrivateCaManager::ensure_locked(const std::vector<std::string>& extra_sans) {
    std::error_code ec;
    const bool ca_existed =
        std::filesystem::exists(paths_.ca_cert, ec) && std::filesystem::exists(paths_.ca_key, ec);
    if (auto root = common::generate_root_ca(paths_.ca_cert, paths_.ca_key); !root) return root;
    auto desired = combined_sans(options_.automatic_sans(), extra_sans);
    if (!desired) return unexpected(std::move(desired.error()));
    // A root made by this very call never signed what is on disk.
    if (!ca_existed || !certificate_fits(*desired)) {
        if (auto issued = common::issue_leaf_certificate(paths_.ca_cert, paths_.ca_key, paths_.cert,
                                                         paths_.key, *desired);
            !issued) {
            return issued;
        }
    }
    return reload_identity();
}

expected<void, std::string> PrivateCaManager::reissue_locked(const std::vector<std::string>& extra_sans) {
    if (auto root = common::generate_root_ca(paths_.ca_cert, paths_.ca_key); !root) return root;
    auto desired = combined_sans(options_.automatic_sans(), extra_sans);
    if (!desired) return unexpected(std::move(desired.error()));
    if (auto issued =
            common::issue_leaf_certificate(paths_.ca_cert, paths_.ca_key, paths_.cert, paths_.key, *desired);
        !issued) {
        return issued;
    }
    return reload_identity();
}

expected<void, std::string> PrivateCaManager::ensure_certificate(const std::vector<std::string>& extra_sans) {
    std::lock_guard lock(operation_lock_);
    auto outcome = ensure_locked(extra_sans);
    record_result(outcome);
    return outcome;
}

expected<void, std::string> PrivateCaManager::reissue_certificate(
    const std::vector<std::string>& extra_sans) {
    std::lock_guard lock(operation_lock_);
    auto outcome = reissue_locked(extra_sans);
    record_result(outcome);
    return outcome;
}

expected<void, std::string> PrivateCaManager::reload_identity() {
    auto identity = runtime::TlsIdentity::load(paths_.cert, paths_.key, paths_.ca_cert);
    if (!identity) {
        if (identity.error().kind == runtime::TlsIdentity::ErrorKind::NoKey)
            return unexpected(std::string("Managed TLS private key is missing"));
        return unexpected(std::move(identity.error().message));
    }
    std::unique_lock lock(cell_->mutex);
    cell_->identity = std::move(*identity);
    return {};
}

void PrivateCaManager::record_result(const expected<void, std::string>& outcome) {
    std::unique_lock lock(error_mutex_);
    if (outcome) {
        last_error_.reset();
        return;
    }
    last_error_ = outcome.error();
    lock.unlock();
    runtime::server_log()->warn("Private CA certificate update failed: {}", outcome.error());
}

std::shared_ptr<const runtime::TlsIdentity> PrivateCaManager::current_identity() const {
    return resolver().resolve();
}

std::optional<std::string> PrivateCaManager::last_error() const {
    std::shared_lock lock(error_mutex_);
    return last_error_;
}

}  // namespace quarn::server
