/*
 * Serves requests on a tree of groups and leaves held in the terminal server configuration. A
 * changing handler first checks what it can from the request alone, then builds a Change that
 * edits the tree when the store's update runs it, and hands it to store_and_answer, which stores,
 * broadcasts and answers. Checks against the tree sit inside the Change, because another request
 * may alter the tree before the update's turn comes. Handlers that touch an existing node refuse
 * the id kMcpTokenLeafId, whose leaf sync_mcp_token_leaf fills from the mcp section.
 */
#include "server/web/api/environment.hpp"

#include <algorithm>
#include <limits>

#include "common/async/async.hpp"
#include "core/json/writer.hpp"
#include "server/web/api/broadcasts.hpp"
#include "server/web/api/common.hpp"
#include "server/web/api/json_body.hpp"

namespace quarn::server::web::api {

namespace asio = boost::asio;
namespace json = ::quarn::core::json;
using config::ConfigError;
using config::EnvironmentGroup;
using config::EnvironmentLeaf;
using config::EnvironmentNode;
using config::TerminalServerConfig;

enum class WebNodeKind { Group, Leaf };
QUARN_DESCRIBE_ENUM(WebNodeKind, Group, Leaf)
QUARN_JSON_ENUM_NAMES(WebNodeKind, "group", "leaf")

struct WebCreateNodeRequest {
    // Comes from the JSON key parentId. Unset means no parent lookup is made; a blank text is
    // refused rather than read as unset.
    std::optional<std::string> parent_id;
    WebNodeKind kind = WebNodeKind::Leaf;
    std::string name;
};
QUARN_DESCRIBE(WebCreateNodeRequest, (parent_id, kind, name))
QUARN_JSON_RECORD(WebCreateNodeRequest, json::camel_keys)

struct WebMoveNodeRequest {
    std::optional<std::string> target_parent_id;
    // A position in the target's children as they are once the moved node is out, since the
    // handler detaches before it inserts.
    std::optional<std::uint64_t> index;
};
QUARN_DESCRIBE(WebMoveNodeRequest, (target_parent_id, index))
QUARN_JSON_RECORD(WebMoveNodeRequest, json::camel_keys)

struct WebRenameNodeRequest {
    std::string name;
};
QUARN_DESCRIBE(WebRenameNodeRequest, (name))
QUARN_JSON_RECORD(WebRenameNodeRequest, json::camel_keys)

struct WebEnvironmentVariable {
    std::string key;
    std::string value;
};
QUARN_DESCRIBE(WebEnvironmentVariable, (key, value))
QUARN_JSON_RECORD(WebEnvironmentVariable, json::camel_keys)

struct WebUpdateLeafRequest {
    // The complete new list: a variable missing here is gone from the leaf afterwards.
    std::vector<WebEnvironmentVariable> variables;
};
QUARN_DESCRIBE(WebUpdateLeafRequest, (variables))
QUARN_JSON_RECORD(WebUpdateLeafRequest, json::camel_keys)

namespace {

constexpr std::string_view kNodesPrefix = "/api/environment/nodes/";

ConfigError bad(std::string text) {
    return ConfigError::bad_request(std::move(text));
}

// Recurses through the groups, so the nesting of the JSON follows that of the tree. A group is
// written with "children", a leaf with "variables" and "readonly".
void write_node(json::Writer& w, const EnvironmentNode& node) {
    w.begin_object();
    w.key("kind");
    w.string(node.is_group() ? "group" : "leaf");
    w.key("id");
    w.string(node.id());
    w.key("name");
    w.string(node.name());
    if (const EnvironmentGroup* group = node.group()) {
        w.key("children");
        w.begin_array();
        for (const auto& child : group->children)
            write_node(w, child);
        w.end_array();
    } else {
        w.key("variables");
        w.begin_array();
        // leaf() is used without a test because a node whose group() is null is a leaf.
        for (const auto& variable : node.leaf()->variables) {
            w.begin_object();
            w.key("key");
            w.string(variable.key);
            w.key("value");
            w.string(variable.value);
            w.end_object();
        }
        w.end_array();
        w.key("readonly");
        // The same id that reject_mcp_token_leaf_mutation refuses, so the flag tells a client
        // beforehand which node the changing routes will turn down.
        w.boolean(node.id() == kMcpTokenLeafId);
    }
    w.end_object();
}

RouteResult node_answer(const EnvironmentNode& node) {
    std::string body;
    json::Writer writer(body, json::Style::Pretty);
    write_node(writer, node);
    // The single writes are not checked; the writer keeps its failure, and this one test at the
    // end stops an incomplete body from being sent.
    if (writer.failed()) return unexpected(ConfigError::serialize(writer.error()));
    return HttpResponse::json_bytes(std::move(body));
}

struct NodePath {
    std::string id;
    std::string suffix;
};

// "/api/environment/nodes/{id}{suffix}": the id up to the next "/", the rest as the suffix.
expected<NodePath, ConfigError> split_node_path(std::string_view path) {
    if (!path.starts_with(kNodesPrefix)) return unexpected(bad("invalid environment node path"));
    path.remove_prefix(kNodesPrefix.size());
    const std::size_t slash = path.find('/');
    // "/api/environment/nodes/12/move" gives the id "12" and the suffix "/move". Without a further
    // slash, as in "/api/environment/nodes/12", substr(0, npos) takes the whole rest as the id and
    // the suffix stays empty.
    NodePath parts{std::string(path.substr(0, slash)),
                   slash == std::string_view::npos ? std::string() : std::string(path.substr(slash))};
    // Reached when nothing stands between the prefix and the next slash or the end, as in
    // "/api/environment/nodes//move".
    if (parts.id.empty()) return unexpected(bad("invalid environment node path"));
    return parts;
}

HttpResponse unknown_route() {
    return HttpResponse::text(404, "Not Found", "Unknown environment route");
}

// The node id of a request whose path must end in `suffix`; the 404 answer when it does not.
using IdOrAnswer = expected<std::string, RouteResult>;
IdOrAnswer node_id(const RouteCall& call, std::string_view suffix) {
    auto parts = split_node_path(normalized_path(call.request.target));
    // The error side holds a finished RouteResult, which is either a ConfigError or a 404
    // response, so a handler can return it as it is without knowing which of the two it got.
    if (!parts) return unexpected(RouteResult(unexpected(parts.error())));
    if (parts->suffix != suffix) return unexpected(RouteResult(unknown_route()));
    return std::move(parts->id);
}

expected<void, ConfigError> reject_mcp_token_leaf_mutation(std::string_view id) {
    // Compares the id alone, without looking at the tree, so handlers can call it before they ask
    // for the store.
    if (id != kMcpTokenLeafId) return {};
    return unexpected(
        bad("the 'Ostrel Terminal MCP Bearer Token' environment profile is managed by the MCP "
            "settings and cannot be modified"));
}

// Takes out the first node with the id: the given children first, then inside each group, depth first.
std::optional<EnvironmentNode> detach_node_inner(std::vector<EnvironmentNode>& children,
                                                 std::string_view id) {
    for (auto it = children.begin(); it != children.end(); ++it) {
        if (it->id() == id) {
            // The node is moved out before erase, which shifts the later siblings over its slot.
            // The iterator is invalid after that, hence the return straight away.
            EnvironmentNode node = std::move(*it);
            children.erase(it);
            return node;
        }
    }
    // Runs only when no direct child matched. The search ends at the first hit, so the vectors are
    // not walked any further after one of them has changed.
    for (auto& child : children)
        if (EnvironmentGroup* group = child.group())
            if (auto node = detach_node_inner(group->children, id)) return node;
    return std::nullopt;
}

// The group holding the node and its index there, for nodes below the given ones.
std::optional<std::pair<std::string, std::size_t>> find_sibling_index_in_tree(
    const std::vector<EnvironmentNode>& nodes, std::string_view id) {
    for (const auto& node : nodes) {
        const EnvironmentGroup* group = node.group();
        if (!group) continue;
        // With a group "5" holding the nodes "7" and "9", the id "9" gives {"5", 1}. A node that
        // stands directly in the given list is not reported, as its group is unknown here; the
        // caller has to look there itself.
        for (std::size_t i = 0; i < group->children.size(); ++i)
            if (group->children[i].id() == id) return std::pair{group->id, i};
        if (auto found = find_sibling_index_in_tree(group->children, id)) return found;
    }
    return std::nullopt;
}

// Stores the change, tells the clients, and answers the node with that id from the stored tree.
Async<RouteResult> store_and_answer(RouteCall call, config::ConfigManager::Change change,
                                    std::shared_ptr<std::string> answer_id, std::string_view verb) {
    auto store = config_store(call.handles);
    if (!store) co_return unexpected(store.error());
    // The Change runs as part of this update. Whatever it captured by reference must live until
    // the update has been awaited, which holds because the handlers keep their locals while they
    // await this coroutine.
    auto updating = (*store)->update(std::move(change));
    auto stored = co_await std::move(updating);
    if (!stored) co_return unexpected(stored.error());
    // Sent only after the store has succeeded, so a refused change is not announced, and before
    // the answer is built.
    co_await broadcast_terminal_environments(call.handles);
    // Null is how move and delete ask for a plain 204.
    if (!answer_id) co_return HttpResponse::empty(204);
    // The id is read only now, because create and duplicate fill it in while the Change runs. The
    // lookup uses the stored configuration, so the client gets the node as it was kept and not as
    // it was sent.
    const EnvironmentNode* node = EnvironmentGroup::find_node(stored->environment.root.children, *answer_id);
    if (!node)
        co_return unexpected(
            ConfigError::validation(std::string(verb) + " environment node was not persisted"));
    co_return node_answer(*node);
}

}  // namespace

std::string next_node_id(const EnvironmentGroup& root) {
    // Starting at zero makes the first id "1". Ids 3 and 8 anywhere in the tree give "9"; gaps are
    // not filled.
    std::uint64_t max = 0;
    for (const auto& child : root.children)
        config::collect_max_numeric_id_node(child, max);
    // At the largest 64-bit value, adding one would wrap round to 0, so the maximum itself is
    // returned.
    return std::to_string(max == std::numeric_limits<std::uint64_t>::max() ? max : max + 1);
}

bool sync_mcp_token_leaf(TerminalServerConfig& config) {
    EnvironmentGroup& root = config.environment.root;
    // With MCP off the leaf must not stay behind with its token; the result of remove_node then
    // serves as the "changed" answer.
    if (!config.mcp.enabled) return EnvironmentGroup::remove_node(root, kMcpTokenLeafId);
    const std::vector<config::EnvironmentVariable> wanted = {{"QUARN_MCP_TOKEN", config.mcp.access_token}};
    if (EnvironmentNode* node = EnvironmentGroup::find_node_mut(root.children, kMcpTokenLeafId)) {
        if (EnvironmentLeaf* leaf = node->leaf()) {
            // An equal list reports no change. Otherwise the whole list is replaced, so variables
            // besides QUARN_MCP_TOKEN do not survive in this leaf. The leaf keeps its place in the
            // tree.
            if (leaf->variables == wanted) return false;
            leaf->variables = wanted;
            return true;
        }
        // The id belongs to a group here, which cannot hold variables. It is removed first so that
        // the leaf inserted below does not share its id.
        EnvironmentGroup::remove_node(root, kMcpTokenLeafId);
    }
    root.children.insert(root.children.begin(),
                         EnvironmentNode(EnvironmentLeaf{std::string(kMcpTokenLeafId),
                                                         std::string(kMcpTokenLeafName), wanted}));
    return true;
}

Async<RouteResult> get_environment(RouteCall call) {
    auto store = config_store(call.handles);
    if (!store) co_return unexpected(store.error());
    const TerminalServerConfig snapshot = co_await (*store)->snapshot();
    const EnvironmentGroup& root = snapshot.environment.root;
    std::string body;
    json::Writer w(body, json::Style::Pretty);
    // The root is written by hand because it is an EnvironmentGroup and not an EnvironmentNode. It
    // has no "kind", which its children do get from write_node.
    w.begin_object();
    w.key("root");
    w.begin_object();
    w.key("id");
    w.string(root.id);
    w.key("name");
    w.string(root.name);
    w.key("children");
    w.begin_array();
    for (const auto& child : root.children)
        write_node(w, child);
    w.end_array();
    w.end_object();
    w.end_object();
    if (w.failed()) co_return unexpected(ConfigError::serialize(w.error()));
    co_return HttpResponse::json_bytes(std::move(body));
}

Async<RouteResult> create_environment_node(RouteCall call) {
    auto form = parse_body<WebCreateNodeRequest>(call.request);
    if (!form) co_return unexpected(form.error());
    const std::string name = trimmed(form->name);
    if (name.empty()) co_return unexpected(bad("environment node name cannot be empty"));
    // Trimming serves only this test; the lookup below uses the id exactly as it was sent.
    if (form->parent_id && trimmed(*form->parent_id).empty())
        co_return unexpected(bad("environment node parentId cannot be empty when provided"));
    // Shared between the Change, which is moved away into the update, and store_and_answer, which
    // reads the id afterwards. It is empty until the Change runs, because the next free id depends
    // on the tree at that moment; one picked earlier could be taken by a create that got its turn
    // first.
    auto id = std::make_shared<std::string>();
    config::ConfigManager::Change change = [&form, &name,
                                            id](TerminalServerConfig& next) -> expected<void, ConfigError> {
        EnvironmentGroup& root = next.environment.root;
        if (form->parent_id) {
            const EnvironmentNode* parent = EnvironmentGroup::find_node(root.children, *form->parent_id);
            if (!parent)
                return unexpected(bad("environment node parent '" + *form->parent_id + "' not found"));
            if (!parent->is_group())
                return unexpected(bad("environment node parent '" + *form->parent_id + "' is not a group"));
        }
        *id = next_node_id(root);
        // Both kinds start empty: a leaf gets its variables through set_environment_variables, a
        // group its children through later creates and moves.
        EnvironmentNode node = form->kind == WebNodeKind::Group
                                   ? EnvironmentNode(EnvironmentGroup{*id, name, {}})
                                   : EnvironmentNode(EnvironmentLeaf{*id, name, {}});
        if (!EnvironmentGroup::insert_node(root, form->parent_id, std::move(node), std::nullopt))
            return unexpected(bad("environment node could not be inserted under the requested parent"));
        return {};
    };
    auto storing = store_and_answer(call, std::move(change), id, "created");
    co_return co_await std::move(storing);
}

Async<RouteResult> duplicate_environment_node(RouteCall call) {
    auto path_id = node_id(call, "/duplicate");
    if (!path_id) co_return std::move(path_id.error());
    if (auto refused = reject_mcp_token_leaf_mutation(*path_id); !refused)
        co_return unexpected(refused.error());
    auto copy_id = std::make_shared<std::string>();
    config::ConfigManager::Change change =
        [&path_id, copy_id](TerminalServerConfig& next) -> expected<void, ConfigError> {
        EnvironmentGroup& root = next.environment.root;
        // Points into the tree that is about to be edited, so the name and the variables are
        // copied out of it before an insert can move the nodes in memory.
        const EnvironmentNode* original = EnvironmentGroup::find_node(root.children, *path_id);
        if (!original) return unexpected(bad("environment node not found"));
        *copy_id = next_node_id(root);
        const std::string name = original->name() + " (Copy)";
        // A leaf's copy takes over the variables, a group's copy starts without children. One new
        // id is therefore enough.
        EnvironmentNode copy =
            original->is_group()
                ? EnvironmentNode(EnvironmentGroup{*copy_id, name, {}})
                : EnvironmentNode(EnvironmentLeaf{*copy_id, name, original->leaf()->variables});
        // The top level is searched separately because find_sibling_index_in_tree covers only
        // nodes inside groups. With top-level ids 1, 2, 3 and no others, duplicating 2 makes node
        // 4 and the order 1, 2, 4, 3.
        for (std::size_t i = 0; i < root.children.size(); ++i) {
            if (root.children[i].id() == *path_id) {
                root.children.insert(root.children.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                     std::move(copy));
                return {};
            }
        }
        // The result is the parent's id and not a pointer, since the search works on a const tree;
        // the group is then fetched again for writing.
        auto place = find_sibling_index_in_tree(root.children, *path_id);
        EnvironmentNode* parent =
            place ? EnvironmentGroup::find_node_mut(root.children, place->first) : nullptr;
        if (!parent || !parent->group()) return unexpected(bad("environment node not found"));
        auto& siblings = parent->group()->children;
        siblings.insert(siblings.begin() + static_cast<std::ptrdiff_t>(place->second) + 1, std::move(copy));
        return {};
    };
    auto storing = store_and_answer(call, std::move(change), copy_id, "duplicated");
    co_return co_await std::move(storing);
}

Async<RouteResult> move_environment_node(RouteCall call) {
    auto path_id = node_id(call, "/move");
    if (!path_id) co_return std::move(path_id.error());
    auto form = parse_body<WebMoveNodeRequest>(call.request);
    if (!form) co_return unexpected(form.error());
    if (auto refused = reject_mcp_token_leaf_mutation(*path_id); !refused)
        co_return unexpected(refused.error());
    config::ConfigManager::Change change =
        [&path_id, &form](TerminalServerConfig& next) -> expected<void, ConfigError> {
        EnvironmentGroup& root = next.environment.root;
        const EnvironmentNode* moved = EnvironmentGroup::find_node(root.children, *path_id);
        if (!moved) return unexpected(bad("environment node '" + *path_id + "' not found"));
        // All checks on the target come before the node is detached, so these refusals leave the
        // tree as it was.
        if (const auto& target = form->target_parent_id) {
            if (*target == *path_id) return unexpected(bad("cannot move an environment node into itself"));
            std::vector<std::string> subtree;
            // A target below the moved node would leave the tree along with it, and the insert
            // could no longer find it.
            config::collect_subtree_ids(*moved, subtree);
            if (std::find(subtree.begin(), subtree.end(), *target) != subtree.end())
                return unexpected(bad("cannot move an environment node into its own subtree"));
            const EnvironmentNode* parent = EnvironmentGroup::find_node(root.children, *target);
            if (!parent) return unexpected(bad("environment move target '" + *target + "' not found"));
            if (!parent->is_group())
                return unexpected(bad("environment move target '" + *target + "' is not a group"));
        }
        // From here on `moved` must not be used: taking the node out shifts or frees what it
        // points to. The insert looks the target up again by its id for the same reason.
        auto node = detach_node_inner(root.children, *path_id);
        if (!node) return unexpected(bad("environment node not found"));
        std::optional<std::size_t> index;
        if (form->index) index = static_cast<std::size_t>(*form->index);
        if (!EnvironmentGroup::insert_node(root, form->target_parent_id, std::move(*node), index))
            return unexpected(bad("environment move target was not found or is not a group"));
        return {};
    };
    auto storing = store_and_answer(call, std::move(change), nullptr, "moved");
    co_return co_await std::move(storing);
}

Async<RouteResult> set_environment_variables(RouteCall call) {
    auto path_id = node_id(call, "/variables");
    if (!path_id) co_return std::move(path_id.error());
    auto form = parse_body<WebUpdateLeafRequest>(call.request);
    if (!form) co_return unexpected(form.error());
    if (auto refused = reject_mcp_token_leaf_mutation(*path_id); !refused)
        co_return unexpected(refused.error());
    // The id is known from the path, so it is set at once; the Change does not need to write it.
    auto answer = std::make_shared<std::string>(*path_id);
    config::ConfigManager::Change change =
        [&path_id, &form](TerminalServerConfig& next) -> expected<void, ConfigError> {
        EnvironmentNode* node = EnvironmentGroup::find_node_mut(next.environment.root.children, *path_id);
        if (!node) return unexpected(bad("environment node not found"));
        EnvironmentLeaf* leaf = node->leaf();
        // A group has no variables of its own, so the request is refused instead of being passed
        // on to the leaves below.
        if (!leaf) return unexpected(bad("environment variables can only be set on leaf nodes"));
        // Clearing first makes this a replacement and not a merge. The entries are kept in the
        // order sent, and an empty list leaves the leaf without variables.
        leaf->variables.clear();
        for (const auto& variable : form->variables)
            leaf->variables.push_back({variable.key, variable.value});
        return {};
    };
    auto storing = store_and_answer(call, std::move(change), answer, "updated");
    co_return co_await std::move(storing);
}

Async<RouteResult> rename_environment_node(RouteCall call) {
    // The empty suffix demands that the path ends with the id; anything after it, as in
    // "/api/environment/nodes/7/move", gets the 404.
    auto path_id = node_id(call, "");
    if (!path_id) co_return std::move(path_id.error());
    auto form = parse_body<WebRenameNodeRequest>(call.request);
    if (!form) co_return unexpected(form.error());
    const std::string name = trimmed(form->name);
    if (name.empty()) co_return unexpected(bad("environment node name cannot be empty"));
    if (auto refused = reject_mcp_token_leaf_mutation(*path_id); !refused)
        co_return unexpected(refused.error());
    auto answer = std::make_shared<std::string>(*path_id);
    config::ConfigManager::Change change =
        [&path_id, &name](TerminalServerConfig& next) -> expected<void, ConfigError> {
        EnvironmentNode* node = EnvironmentGroup::find_node_mut(next.environment.root.children, *path_id);
        if (!node) return unexpected(bad("environment node not found"));
        // Group and leaf each carry their own name, so the name is set on whichever of the two the
        // node holds.
        if (EnvironmentGroup* group = node->group()) {
            group->name = name;
        } else {
            node->leaf()->name = name;
        }
        return {};
    };
    auto storing = store_and_answer(call, std::move(change), answer, "renamed");
    co_return co_await std::move(storing);
}

Async<RouteResult> delete_environment_node(RouteCall call) {
    auto path_id = node_id(call, "");
    if (!path_id) co_return std::move(path_id.error());
    if (auto refused = reject_mcp_token_leaf_mutation(*path_id); !refused)
        co_return unexpected(refused.error());
    auto store = config_store(call.handles);
    if (!store) co_return unexpected(store.error());
    // This early look exists for the 404: an error from inside the Change would come back as a bad
    // request instead.
    const TerminalServerConfig snapshot = co_await (*store)->snapshot();
    if (!EnvironmentGroup::find_node(snapshot.environment.root.children, *path_id))
        co_return HttpResponse::text(404, "Not Found", "Environment node not found");
    config::ConfigManager::Change change =
        [&path_id](TerminalServerConfig& next) -> expected<void, ConfigError> {
        // Tested again because another request may have removed the node between the snapshot and
        // this update.
        if (!EnvironmentGroup::remove_node(next.environment.root, *path_id))
            return unexpected(bad("environment node not found"));
        return {};
    };
    auto storing = store_and_answer(call, std::move(change), nullptr, "deleted");
    co_return co_await std::move(storing);
}

}  // namespace quarn::server::web::api
