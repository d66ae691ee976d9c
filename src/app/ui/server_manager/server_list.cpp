#include "app/ui/server_manager/server_list.hpp"

#include <algorithm>

#include "common/atomic_write.hpp"

namespace quarn::app::ui::server_manager {

bool delete_server(std::vector<ManagedServer>& servers, DetailView& view, std::size_t index) {
    if (index >= servers.size()) return false;
    servers.erase(servers.begin() + static_cast<std::ptrdiff_t>(index));
    if (view.kind == DetailView::Kind::Edit) {
        if (view.index == index) {
            view = DetailView::empty();
        } else if (view.index > index) {
            --view.index;
        }
    }
    return true;
}

bool save_detail(std::vector<ManagedServer>& servers, DetailView& view, const DetailValues& values) {
    bool changed = false;
    if (view.kind == DetailView::Kind::Add) {
        servers.push_back(ManagedServer{common::random_uuid_v4(), values.name, values.address,
                                        values.secret_key, values.ca_pem, values.strict_tls});
        changed = true;
    } else if (view.kind == DetailView::Kind::Edit && view.index < servers.size()) {
        ManagedServer& entry = servers[view.index];
        entry.name = values.name;
        entry.address = values.address;
        entry.secret_key = values.secret_key;
        entry.ca_pem = values.ca_pem;
        entry.strict_tls = values.strict_tls;
        changed = true;
    }
    view = DetailView::empty();
    return changed;
}

bool reorder_servers(std::vector<ManagedServer>& servers, DetailView& view, std::size_t from,
                     std::size_t to) {
    const std::size_t count = servers.size();
    if (count < 2 || from >= count) return false;
    const std::size_t target = std::min(to, count - 1);
    ManagedServer moved = std::move(servers[from]);
    servers.erase(servers.begin() + static_cast<std::ptrdiff_t>(from));
    servers.insert(servers.begin() + static_cast<std::ptrdiff_t>(target), std::move(moved));
    if (view.kind == DetailView::Kind::Edit) {
        std::size_t j = view.index;
        if (j == from) {
            j = target;
        } else {
            if (j > from) --j;     // the removal
            if (j >= target) ++j;  // the insertion
        }
        view.index = j;
    }
    return true;
}

ManagedServer managed_server_from_config(const ClientManagedServer& entry) {
    return ManagedServer{entry.id, entry.name, entry.host, entry.secret_key, entry.ca_pem, entry.strict_tls};
}

ClientManagedServer managed_server_to_config(const ManagedServer& server) {
    return ClientManagedServer{server.id,         server.name,   server.address, server.secret_key,
                               server.strict_tls, server.ca_pem, std::nullopt};
}

std::vector<ClientManagedServer> managed_servers_to_config(const std::vector<ManagedServer>& servers) {
    std::vector<ClientManagedServer> out;
    out.reserve(servers.size());
    for (const auto& s : servers)
        out.push_back(managed_server_to_config(s));
    return out;
}

}  // namespace quarn::app::ui::server_manager
