// Operations on the environment profile tree. Ids are compared exactly; the tree itself does not
// enforce their uniqueness (validation rejects a tree that repeats one).

#include <algorithm>
#include <charconv>

#include "server/config/types.hpp"

namespace quarn::server::config {

namespace {

// Shared by the const and mutable searches: `Children` is a (const) vector of nodes.
template <class Children>
auto find_in(Children& children, std::string_view id) -> decltype(&children.front());

template <class Node>
Node* find_in_node(Node& node, std::string_view id) {
    if (node.id() == id) return &node;
    if (auto* group = node.group()) return find_in(group->children, id);
    return nullptr;
}

template <class Children>
auto find_in(Children& children, std::string_view id) -> decltype(&children.front()) {
    for (auto& child : children)
        if (auto* found = find_in_node(child, id)) return found;
    return nullptr;
}

bool erase_with_id(std::vector<EnvironmentNode>& children, std::string_view id) {
    return std::erase_if(children, [&](const EnvironmentNode& n) { return n.id() == id; }) > 0;
}

}  // namespace

const EnvironmentNode* EnvironmentGroup::find_node(const std::vector<EnvironmentNode>& children,
                                                   std::string_view id) {
    return find_in(children, id);
}

EnvironmentNode* EnvironmentGroup::find_node_mut(std::vector<EnvironmentNode>& children,
                                                 std::string_view id) {
    return find_in(children, id);
}

const EnvironmentNode* find_node_inner(const EnvironmentNode& node, std::string_view id) {
    return find_in_node(node, id);
}

EnvironmentNode* find_node_mut_inner(EnvironmentNode& node, std::string_view id) {
    return find_in_node(node, id);
}

bool insert_into_children(std::vector<EnvironmentNode>& children, EnvironmentNode node,
                          std::optional<std::size_t> position) {
    if (!position) {
        children.push_back(std::move(node));
        return true;
    }
    if (*position > children.size()) return false;
    children.insert(children.begin() + static_cast<std::ptrdiff_t>(*position), std::move(node));
    return true;
}

bool EnvironmentGroup::insert_node(EnvironmentGroup& root, const std::optional<std::string>& parent_id,
                                   EnvironmentNode node, std::optional<std::size_t> position) {
    std::vector<EnvironmentNode>* target = &root.children;
    if (parent_id) {
        EnvironmentNode* parent = find_node_mut(root.children, *parent_id);
        if (!parent || !parent->is_group()) return false;
        target = &parent->group()->children;
    }
    return insert_into_children(*target, std::move(node), position);
}

bool remove_node_inner(EnvironmentNode& node, std::string_view id) {
    EnvironmentGroup* group = node.group();
    if (!group) return false;
    if (erase_with_id(group->children, id)) return true;
    for (auto& child : group->children)
        if (remove_node_inner(child, id)) return true;
    return false;
}

bool EnvironmentGroup::remove_node(EnvironmentGroup& root, std::string_view id) {
    if (erase_with_id(root.children, id)) return true;
    for (auto& child : root.children)
        if (remove_node_inner(child, id)) return true;
    return false;
}

void collect_subtree_ids(const EnvironmentNode& node, std::vector<std::string>& out) {
    out.push_back(node.id());
    if (const auto* group = node.group())
        for (const auto& child : group->children)
            collect_subtree_ids(child, out);
}

void collect_leaves_inner(const EnvironmentNode& node, std::vector<const EnvironmentLeaf*>& out) {
    if (const auto* leaf = node.leaf()) {
        out.push_back(leaf);
        return;
    }
    for (const auto& child : node.group()->children)
        collect_leaves_inner(child, out);
}

void collect_max_numeric_id_node(const EnvironmentNode& node, std::uint64_t& max) {
    const std::string& id = node.id();
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), value);
    if (!id.empty() && ec == std::errc() && end == id.data() + id.size() && value > max) max = value;
    if (const auto* group = node.group())
        for (const auto& child : group->children)
            collect_max_numeric_id_node(child, max);
}

}  // namespace quarn::server::config
