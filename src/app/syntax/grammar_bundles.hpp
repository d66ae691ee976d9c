#pragma once
// The grammar bundles: compiled tree-sitter grammars with their highlights and injections queries,
// downloaded from a bundle source into a per-user cache and loaded from there. The name and SHA-256 of
// every bundle file are compiled into the program; a file is checked when it arrives (before it is
// renamed into the cache) and again before it is loaded, and a grammar library must export
// tree_sitter_<name> with an ABI the runtime can read. Nothing unchecked is ever loaded.
//
// Bundle layout (source and cache alike): <name>/libtree-sitter-<name>.so, <name>/highlights.scm,
// <name>/injections.scm.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.hpp"

struct TSLanguage;

namespace quarn::app::syntax {

struct BundleInfo {
    std::string name;    // the bundle's language name
    std::string symbol;  // the library's entry point, tree_sitter_<grammar>
    std::string library_sha256;
    std::string highlights_sha256;
    std::string injections_sha256;
};

// The bundles this build made (generated at build time).
std::vector<BundleInfo> builtin_bundles();

// Each downloaded file is capped; no grammar comes near it.
inline constexpr std::size_t kMaxBundleFileBytes = 64u << 20;

class GrammarBundles {
public:
    explicit GrammarBundles(std::vector<BundleInfo> table);
    ~GrammarBundles();
    GrammarBundles(const GrammarBundles&) = delete;
    GrammarBundles& operator=(const GrammarBundles&) = delete;

    // The process's manager over builtin_bundles().
    static GrammarBundles& instance();

    // Creates the folder (0700) when missing.
    expected<void, std::string> set_cache_dir(const std::filesystem::path& dir);
    std::optional<std::filesystem::path> cache_dir() const;
    // A file:// or https:// URL of a folder laid out like the cache. Default: $QUARN_GRAMMAR_SOURCE,
    // else the file:// URL of share/quarn/grammars beside the program.
    void set_source(std::string url);
    std::string source() const;
    // Extra trust anchors for an https:// source (tests use a CA of their own).
    void set_ca_file(std::filesystem::path file);

    // The loaded grammar: checked against its digest and ABI at the first call, kept for the process.
    expected<const TSLanguage*, std::string> grammar(std::string_view name);
    // Bundles whose files are all in the cache (not checked: grammar() does that).
    std::vector<std::string> downloaded_names() const;
    bool is_downloaded(std::string_view name) const;
    // The bundle's queries from the cache, when their digests hold.
    std::optional<std::string> highlights_query(std::string_view name) const;
    std::optional<std::string> injections_query(std::string_view name) const;

    // Fetches the named bundles that are not cached yet (duplicates and unknown names count as
    // errors only when unknown); blocking, one download at a time. Gives how many were fetched.
    expected<std::size_t, std::string> download(std::vector<std::string> names);
    expected<std::size_t, std::string> download_all();
    // Ends transfers in progress with an error (at shutdown); later downloads fail at once.
    void cancel_downloads();

private:
    const BundleInfo* find(std::string_view name) const;
    expected<void, std::string> fetch_bundle(const BundleInfo& info, const std::filesystem::path& dir);
    expected<std::string, std::string> fetch(const std::string& url,
                                             const std::optional<std::filesystem::path>& ca);
    std::optional<std::string> read_checked(std::string_view name, std::string_view file,
                                            std::string_view sha256) const;

    std::vector<BundleInfo> table_;
    mutable std::mutex mutex_;  // cache folder, source, loaded grammars
    std::mutex download_mutex_;
    std::optional<std::filesystem::path> cache_dir_;
    std::string source_;
    std::optional<std::filesystem::path> ca_file_;
    struct Loaded {
        void* handle = nullptr;
        const TSLanguage* language = nullptr;
        int fd = -1;  // the memory file the library was loaded from
    };
    std::map<std::string, Loaded, std::less<>> loaded_;
    std::atomic<bool> cancelled_{false};
};

// Lower-case hex SHA-256 of bytes.
std::string sha256_hex(std::string_view bytes);

}  // namespace quarn::app::syntax
