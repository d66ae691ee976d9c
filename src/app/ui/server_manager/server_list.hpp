#pragma once
// The server manager's list of servers and the edits made to it: delete, save of the detail form and
// reorder, each keeping the form on the entry it shows.

#include <cstddef>
#include <string>
#include <vector>

#include "app/client_config.hpp"

namespace quarn::app::ui::server_manager {

// One entry as the manager holds it.
struct ManagedServer {
    std::string id;
    std::string name;
    std::string address;
    std::string secret_key;
    std::string ca_pem;
    bool strict_tls = false;
    bool operator==(const ManagedServer&) const = default;
};

// What the detail form shows.
struct DetailView {
    enum class Kind { Empty, Edit, Add };
    Kind kind = Kind::Empty;
    std::size_t index = 0;  // the entry, in the Edit view

    static DetailView empty() { return {}; }
    static DetailView edit(std::size_t i) { return {Kind::Edit, i}; }
    static DetailView add() { return {Kind::Add, 0}; }
    bool is_edit_of(std::size_t i) const { return kind == Kind::Edit && index == i; }
    bool operator==(const DetailView&) const = default;
};

// The detail form's values.
struct DetailValues {
    std::string name;
    std::string address;
    std::string secret_key;
    std::string ca_pem;
    bool strict_tls = false;
};

// Removes entry `index` (nothing when out of range); an Edit view of it empties, one below it shifts
// up. True when the list changed.
bool delete_server(std::vector<ManagedServer>& servers, DetailView& view, std::size_t index);
// The form saved: a new entry (with a new id) in the Add view, entry i replaced in the Edit view of i;
// the view empties. True when the list changed.
bool save_detail(std::vector<ManagedServer>& servers, DetailView& view, const DetailValues& values);
// Entry `from` moved to min(to, count - 1); an Edit view follows the entry it shows. False (and nothing
// moved) with fewer than two entries or `from` out of range.
bool reorder_servers(std::vector<ManagedServer>& servers, DetailView& view, std::size_t from, std::size_t to);

ManagedServer managed_server_from_config(const ClientManagedServer& entry);
// The stored form, without a pinned identity (the model keeps the pin of an unchanged address).
ClientManagedServer managed_server_to_config(const ManagedServer& server);
std::vector<ClientManagedServer> managed_servers_to_config(const std::vector<ManagedServer>& servers);

}  // namespace quarn::app::ui::server_manager
