// MCP client set-up templates: merging with configured ones, lookup, and rendering.

#include <gtest/gtest.h>

#include "server/mcp/templates.hpp"

namespace quarn::server::mcp {
namespace {

// Checks the set-up templates as a chain of plain calls: merged_templates builds an ordered list
// from the built-ins and the configuration, find_template picks one view from it by key, and
// render_for_view turns that view into text. Every configuration comes from settings, whose port
// 7880 is why the expected URLs contain that number. The tests share no state, so each can be read
// and run alone.
config::McpConfig settings(std::string token,
                           std::map<std::string, config::McpTemplateConfig> templates = {}) {
    config::McpConfig mcp;
    mcp.port = 7880;
    mcp.access_token = std::move(token);
    mcp.templates = std::move(templates);
    return mcp;
}

// Flattens a list to one string per view, so that a single comparison covers order and both flags:
// "codex+b+m" is a built-in that the configuration replaced, "alpha+m" one that exists only there.
std::vector<std::string> ids(const std::vector<McpTemplateView>& views) {
    std::vector<std::string> out;
    for (const auto& v : views)
        out.push_back(v.id + (v.builtin ? "+b" : "") + (v.modified ? "+m" : ""));
    return out;
}

TEST(McpTemplatesTest, MergesBuiltinsInPlaceThenConfiguredByKey) {
    EXPECT_EQ(ids(merged_templates(settings(""))),
              (std::vector<std::string>{"claude+b", "codex+b", "kimi+b", "pi+b", "opencode+b", "qwen+b",
                                        "deepseek+b", "default+b"}));
    // codex keeps its second place because it replaces a built-in, while the new entries follow
    // default in the key order of std::map: alpha before zeta, although zeta is written first.
    const auto merged = merged_templates(settings("", {{"zeta", {"Z", "z", "z {url}", ""}},
                                                       {"codex", {"", "", "", ""}},
                                                       {"alpha", {"A", "claude", "a", "n"}}}));
    EXPECT_EQ(ids(merged),
              (std::vector<std::string>{"claude+b", "codex+b+m", "kimi+b", "pi+b", "opencode+b", "qwen+b",
                                        "deepseek+b", "default+b", "alpha+m", "zeta+m"}));
    EXPECT_EQ(merged[1].command_template, "");  // a configured built-in replaces all its texts

    // Lookup: executable, then id, then "default"; the built-in claude wins over a later one.
    EXPECT_EQ(find_template(merged, "brenn").id, "deepseek");
    EXPECT_EQ(find_template(merged, "deepseek").id, "deepseek");
    EXPECT_EQ(find_template(merged, "claude").id, "claude");
    EXPECT_EQ(find_template(merged, "zeta").id, "zeta");
    EXPECT_EQ(find_template(merged, "nothing").id, "default");
    // codex was configured with an empty executable above, yet an empty key must fall through to
    // default and not match it.
    EXPECT_EQ(find_template(merged, "").id, "default");
}

TEST(McpTemplatesTest, RendersTokenPassagesAndPlaceholders) {
    const auto builtins = merged_templates(settings(""));
    struct Case {
        std::string key;
        std::string token;
        std::string text;
    };
    for (
        const auto& c : std::vector<Case>{
            {"claude", "", "claude mcp add --transport http quarn-mcp http://localhost:7880/terminal/mcp"},
            {"claude", "s3cret",
             R"(claude mcp add --transport http quarn-mcp http://localhost:7880/terminal/mcp --header 'Authorization: Bearer ${QUARN_MCP_TOKEN}')"},
            {"codex", "s3cret",
             "codex mcp add quarn-mcp --url http://localhost:7880/terminal/mcp --bearer-token-env-var "
             "QUARN_MCP_TOKEN"},
            {"my-agent", "",
             "Add an HTTP MCP server named quarn-mcp with URL http://localhost:7880/terminal/mcp. Update "
             "your MCP "
             "configuration directly."},
        }) {
        const auto& view = find_template(builtins, c.key);
        // The key is passed again because it fills {executable}. The two claude rows differ only
        // in the token: with one, the header passage appears and names the shell variable, not
        // s3cret.
        EXPECT_EQ(render_for_view(view, c.key, settings(c.token)), c.text) << c.key;
    }

    // The second {#token} has no closing mark, so it stays as literal text. Without a token the
    // first passage disappears whole, and the spaces left at both ends are trimmed.
    McpTemplateView odd{"x", "X",   "",  "  {executable} {#token}keep {token} {/token}{#token}open {url}  ",
                        "",  false, true};
    EXPECT_EQ(render_for_view(odd, "", settings("")), "{#token}open http://localhost:7880/terminal/mcp");
    EXPECT_EQ(render_for_view(odd, "agent", settings("t")),
              "agent keep ${QUARN_MCP_TOKEN} {#token}open http://localhost:7880/terminal/mcp");
}

// Set-up texts are typed into terminals and chats: no template, built-in or configured, carries the
// token itself.
TEST(McpTemplatesTest, NoRenderedTextCarriesTheToken) {
    const std::string token = "Tok3nThatMustNeverBeTyped0123456";
    // This template puts {token} outside a token passage, where it must still become the variable
    // reference.
    const auto mcp = settings(token, {{"mine", {"Mine", "mine", "{executable} --token={token} {url}", ""}}});
    for (const auto& view : merged_templates(mcp)) {
        const std::string text = render_for_view(view, "agent", mcp);
        EXPECT_EQ(text.find(token), std::string::npos) << view.id << ": " << text;
        // The condition is needed because codex passes the bare variable name to its option, so
        // its text never contains the ${...} form.
        if (view.command_template.find("{token}") != std::string::npos)
            EXPECT_NE(text.find("${QUARN_MCP_TOKEN}"), std::string::npos) << view.id;
    }
}

}  // namespace
}  // namespace quarn::server::mcp
