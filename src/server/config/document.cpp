#include "server/config/document.hpp"

#include "common/secrets/secrets.hpp"
#include "common/unicode_trim.hpp"
#include "core/json/codec.hpp"

namespace quarn::server::config {

namespace secrets = common::secrets;
using json::Reader;
using json::Writer;

namespace {

// ---- "environment" ------------------------------------------------------------------------------

// An entry of the older list form of "environment".
struct LegacyEnvironmentEntry {
    std::string id;
    std::string name;
    std::vector<EnvironmentVariable> variables;
};
QUARN_DESCRIBE(LegacyEnvironmentEntry, (id, name, variables))
QUARN_JSON_RECORD(LegacyEnvironmentEntry, json::plain, json::defaulted("id"), json::defaulted("name"),
                  json::defaulted("variables"))

// ---- LLM selections with an output language -----------------------------------------------------

// The flat JSON form of `GitLlmConfig` and `TranslationLlmConfig`.
struct LlmSelection {
    bool enabled = false;
    std::optional<std::string> provider;
    StringMap user_config;
    std::uint16_t max_failures = 3;
    std::uint32_t retry_cooldown_secs = 300;
    std::string output_language;
};
QUARN_DESCRIBE(LlmSelection,
               (enabled, provider, user_config, max_failures, retry_cooldown_secs, output_language))
QUARN_JSON_RECORD(LlmSelection, json::plain, json::defaulted("enabled"), omitted_when_absent("provider"),
                  json::defaulted("user_config"), json::defaulted("max_failures"),
                  json::defaulted("retry_cooldown_secs"), json::defaulted("output_language"))

template <class Selection>
bool read_selection(Reader& r, Selection& out, std::string_view default_language) {
    LlmSelection s;
    s.output_language = std::string(default_language);
    if (!json::read_value(r, s)) return false;
    out.enabled = s.enabled;
    out.provider = std::move(s.provider);
    out.user_config = std::move(s.user_config);
    out.max_failures = s.max_failures;
    out.retry_cooldown_secs = s.retry_cooldown_secs;
    out.output_language = std::move(s.output_language);
    return true;
}

template <class Selection>
LlmSelection flat_selection(const Selection& v) {
    return LlmSelection{v.enabled,        v.provider, v.user_config, v.max_failures, v.retry_cooldown_secs,
                        v.output_language};
}

// ---- Secrets ------------------------------------------------------------------------------------

core::json::Error value_error(std::string description, std::string path) {
    core::json::Error e;
    e.description = std::move(description);
    e.path = std::move(path);
    return e;
}

// Decrypts the variable values of a subtree in place; the first failure names the value's path.
expected<void, core::json::Error> open_env_values(std::vector<EnvironmentNode>& children,
                                                  const std::string& path) {
    for (std::size_t i = 0; i < children.size(); ++i) {
        const std::string here = path + ".children[" + std::to_string(i) + "]";
        if (auto* group = children[i].group()) {
            if (auto r = open_env_values(group->children, here); !r) return r;
            continue;
        }
        auto& variables = children[i].leaf()->variables;
        for (std::size_t j = 0; j < variables.size(); ++j) {
            auto plain = secrets::deserialize_env_var_value(variables[j].value);
            if (!plain) {
                return unexpected(value_error(std::move(plain.error()),
                                              here + ".variables[" + std::to_string(j) + "].value"));
            }
            variables[j].value = std::move(*plain);
        }
    }
    return {};
}

expected<void, std::string> seal_env_values(std::vector<EnvironmentNode>& children) {
    for (auto& node : children) {
        if (auto* group = node.group()) {
            if (auto r = seal_env_values(group->children); !r) return r;
            continue;
        }
        EnvironmentLeaf& leaf = *node.leaf();
        for (auto& variable : leaf.variables) {
            auto sealed = secrets::serialize_env_var_value(variable.value);
            if (!sealed) {
                return unexpected("failed to protect the value of variable '" + variable.key +
                                  "' of environment leaf '" + leaf.id + "': " + sealed.error());
            }
            variable.value = std::move(*sealed);
        }
    }
    return {};
}

expected<void, std::string> seal_server_key(std::string& key, std::string_view path) {
    auto stored = secrets::normalize_server_secret_key_for_storage(key);
    if (!stored) return unexpected("failed to protect " + std::string(path) + ": " + stored.error());
    key = std::move(*stored);
    return {};
}

}  // namespace

// ---- Custom record forms ------------------------------------------------------------------------

bool json_read(Reader& r, EnvironmentConfig& out) {
    if (r.peek() != json::Token::Object) return r.fail_invalid_type("struct EnvironmentConfig");
    if (!r.begin_object()) return false;
    bool has_root = false;
    std::optional<std::vector<LegacyEnvironmentEntry>> entries;
    for (bool first = true;; first = false) {
        std::string_view key;
        const auto next = r.next_member(first, key);
        if (next == Reader::Next::Error) return false;
        if (next == Reader::Next::End) break;
        if (key == "root") {
            if (has_root) return r.fail_after("duplicate field `root`");
            has_root = true;
            r.push_key("root");
            if (!json::read_value(r, out.root)) return false;
            r.pop_path();
        } else if (key == "entries") {
            if (entries) return r.fail_after("duplicate field `entries`");
            r.push_key("entries");
            if (!json::read_value(r, entries.emplace())) return false;
            r.pop_path();
        } else if (!r.skip_value()) {
            return false;
        }
    }
    if (!entries) return true;
    // Each old entry becomes a leaf after the root's own children; blank ids are numbered from 1.
    std::uint64_t counter = 0;
    for (auto& entry : *entries) {
        EnvironmentLeaf leaf{std::move(entry.id), std::move(entry.name), std::move(entry.variables)};
        if (common::trim_unicode_whitespace(leaf.id).empty()) leaf.id = std::to_string(++counter);
        out.root.children.emplace_back(std::move(leaf));
    }
    return true;
}

void json_write(Writer& w, const EnvironmentConfig& value) {
    w.begin_object();
    w.key("root");
    json::write_value(w, value.root);
    w.end_object();
}

void json_debug(std::string& out, const EnvironmentConfig& value) {
    out += "EnvironmentConfig { root: ";
    json::debug_value(out, value.root);
    out += " }";
}

bool json_read(Reader& r, GitLlmConfig& out) {
    return read_selection(r, out, kDefaultAutoOutputLanguage);
}
void json_write(Writer& w, const GitLlmConfig& value) {
    json::write_value(w, flat_selection(value));
}
void json_debug(std::string& out, const GitLlmConfig& value) {
    json::debug_value(out, flat_selection(value));
}

bool json_read(Reader& r, TranslationLlmConfig& out) {
    return read_selection(r, out, kDefaultOutputLanguage);
}
void json_write(Writer& w, const TranslationLlmConfig& value) {
    json::write_value(w, flat_selection(value));
}
void json_debug(std::string& out, const TranslationLlmConfig& value) {
    json::debug_value(out, flat_selection(value));
}

// ---- The document -------------------------------------------------------------------------------

expected<ParsedConfig, core::json::Error> parse_config_document(std::string_view text) {
    Reader r(text, json::ReadOptions{.max_depth = 127, .track_path = true});
    ParsedConfig parsed;
    detail::generated_defaults() = 0;
    const bool ok = json::read_value(r, parsed.config);
    parsed.generated_secrets = detail::generated_defaults() > 0;
    detail::generated_defaults() = 0;
    if (!ok) return unexpected(r.error());
    if (!r.at_end()) {
        r.fail_here("trailing characters");
        return unexpected(r.error());
    }
    ServerConfig& server = parsed.config.server;
    server.secret_key = secrets::deserialize_server_secret_key(server.secret_key);
    server.relay_secret_key = secrets::deserialize_server_secret_key(server.relay_secret_key);
    // The MCP token is kept like the terminals' copy of it: a token that cannot be opened here (a file
    // from another machine) is dropped, and the loader makes a new one.
    std::string& token = parsed.config.mcp.access_token;
    if (!token.empty() && !token.starts_with(secrets::kProtectedPrefix)) parsed.clear_secrets = true;
    token = secrets::deserialize_env_var_value(token).value_or(std::string());
    if (auto opened = open_env_values(parsed.config.environment.root.children, "environment.root"); !opened)
        return unexpected(std::move(opened.error()));
    return parsed;
}

expected<TerminalServerConfig, core::json::Error> parse_config(std::string_view text) {
    auto parsed = parse_config_document(text);
    if (!parsed) return unexpected(std::move(parsed.error()));
    return std::move(parsed->config);
}

expected<void, DocumentWriteError> write_config(Writer& w, const TerminalServerConfig& config) {
    using Kind = DocumentWriteError::Kind;
    TerminalServerConfig stored = config;
    for (auto [key, path] : {std::pair{&stored.server.secret_key, "server.secret_key"},
                             std::pair{&stored.server.relay_secret_key, "server.relay_secret_key"}}) {
        if (auto r = seal_server_key(*key, path); !r)
            return unexpected(DocumentWriteError{Kind::Protect, r.error()});
    }
    if (auto r = seal_env_values(stored.environment.root.children); !r)
        return unexpected(DocumentWriteError{Kind::Protect, r.error()});
    auto token = secrets::serialize_env_var_value(stored.mcp.access_token);
    if (!token)
        return unexpected(
            DocumentWriteError{Kind::Protect, "failed to protect mcp.access_token: " + token.error()});
    stored.mcp.access_token = std::move(*token);
    json::write_value(w, stored);
    if (w.failed()) return unexpected(DocumentWriteError{Kind::Json, w.error()});
    return {};
}

expected<std::string, DocumentWriteError> serialize_config(const TerminalServerConfig& config) {
    std::string out;
    Writer w(out, json::Style::Pretty);
    if (auto r = write_config(w, config); !r) return unexpected(std::move(r.error()));
    return out;
}

std::string describe_json_error(const core::json::Error& error) {
    std::string text = error.path.empty() ? std::string() : error.path + ": ";
    return text + error.message();
}

}  // namespace quarn::server::config
