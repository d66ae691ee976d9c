#include <gtest/gtest.h>

#include "server/config/types.hpp"

using namespace quarn::server::config;

namespace {

EnvironmentNode leaf(std::string id) {
    return EnvironmentLeaf{id, "leaf " + id, {}};
}

EnvironmentNode group(std::string id, std::vector<EnvironmentNode> children = {}) {
    return EnvironmentGroup{id, "group " + id, std::move(children)};
}

std::vector<std::string> ids_of(const std::vector<EnvironmentNode>& children) {
    std::vector<std::string> out;
    for (const auto& n : children)
        out.push_back(n.id());
    return out;
}

// root: [a{ b{ c{ d } }, e }, f]
EnvironmentGroup sample_tree() {
    EnvironmentGroup root{"root", "Root", {}};
    root.children = {group("a", {group("b", {group("c", {leaf("d")})}), leaf("e")}), leaf("f")};
    return root;
}

}  // namespace

TEST(ConfigEnvironmentTest, FindSearchesDepthFirstPreOrder) {
    auto root = sample_tree();
    const EnvironmentNode* d = EnvironmentGroup::find_node(root.children, "d");
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->is_leaf());
    EXPECT_EQ(EnvironmentGroup::find_node(root.children, "root"),
              nullptr);  // the root itself is not searched
    EXPECT_EQ(EnvironmentGroup::find_node(root.children, "D"), nullptr);

    // With a repeated id (an unvalidated tree) the node met first in pre-order wins: the nested "x"
    // inside the first group comes before the later top-level "x".
    root.children.at(0).group()->children.at(1) = group("x");
    root.children.push_back(leaf("x"));
    EXPECT_TRUE(EnvironmentGroup::find_node(root.children, "x")->is_group());
    EnvironmentGroup::find_node_mut(root.children, "x")->group()->name = "renamed";
    EXPECT_EQ(root.children[0].group()->children[1].name(), "renamed");
}

TEST(ConfigEnvironmentTest, InsertUnderGroupsAtPositions) {
    auto root = sample_tree();
    EXPECT_FALSE(EnvironmentGroup::insert_node(root, "e", leaf("n"), std::nullopt));  // under a leaf
    EXPECT_FALSE(EnvironmentGroup::insert_node(root, "missing", leaf("n"), std::nullopt));
    EXPECT_EQ(root, sample_tree());

    EXPECT_TRUE(EnvironmentGroup::insert_node(root, "a", leaf("first"), 0));
    EXPECT_TRUE(EnvironmentGroup::insert_node(root, "a", leaf("last"), 3));  // position == size appends
    EXPECT_FALSE(EnvironmentGroup::insert_node(root, "a", leaf("past"), 5));
    EXPECT_EQ(ids_of(root.children[0].group()->children),
              (std::vector<std::string>{"first", "b", "e", "last"}));

    EXPECT_TRUE(EnvironmentGroup::insert_node(root, std::nullopt, leaf("top"), std::nullopt));
    EXPECT_EQ(ids_of(root.children), (std::vector<std::string>{"a", "f", "top"}));
}

TEST(ConfigEnvironmentTest, RemoveTakesSubtreesAndTheFirstMatchingLevel) {
    auto root = sample_tree();
    EXPECT_FALSE(EnvironmentGroup::remove_node(root, "unknown"));
    EXPECT_TRUE(EnvironmentGroup::remove_node(root, "b"));  // with c and d
    EXPECT_EQ(EnvironmentGroup::find_node(root.children, "d"), nullptr);
    EXPECT_EQ(ids_of(root.children[0].group()->children), std::vector<std::string>{"e"});

    // Two top-level nodes with one id both go; a nested one stays.
    EnvironmentGroup dup{"", "", {leaf("x"), group("g", {leaf("x")}), leaf("x")}};
    EXPECT_TRUE(EnvironmentGroup::remove_node(dup, "x"));
    EXPECT_EQ(ids_of(dup.children), std::vector<std::string>{"g"});
    EXPECT_EQ(ids_of(dup.children[0].group()->children), std::vector<std::string>{"x"});
}

TEST(ConfigEnvironmentTest, Collectors) {
    const auto root = sample_tree();
    std::vector<std::string> ids;
    collect_subtree_ids(root.children[0], ids);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    ids.clear();
    collect_subtree_ids(root.children[1], ids);
    EXPECT_EQ(ids, std::vector<std::string>{"f"});

    std::vector<const EnvironmentLeaf*> leaves;
    for (const auto& node : root.children)
        collect_leaves_inner(node, leaves);
    ASSERT_EQ(leaves.size(), 3u);
    EXPECT_EQ(leaves[0]->id, "d");
    EXPECT_EQ(leaves[2]->id, "f");

    const EnvironmentNode numeric =
        group("3", {leaf("12"), leaf("a7"), group("007"), leaf("18446744073709551616")});
    std::uint64_t max = 0;
    collect_max_numeric_id_node(numeric, max);
    EXPECT_EQ(max, 12u);
    std::uint64_t start = 40;
    collect_max_numeric_id_node(root.children[0], start);
    EXPECT_EQ(start, 40u);
}
