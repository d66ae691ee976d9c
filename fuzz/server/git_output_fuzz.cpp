// Feeds arbitrary bytes, as git would print them for a repository's files and commits, to every reader
// of git's output. Beyond not crashing: the text they give is valid UTF-8, ranges are not empty, a
// UTF-16 blob's text written back as UTF-16 reads back the same, and the strict index reader agrees
// with the lenient one on what it accepts.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/utf8.hpp"
#include "server/git/parse.hpp"

using namespace quarn::server::git;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

void require_text(std::string_view text) {
    require(quarn::core::valid_utf8(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    const auto submodules = parse_status_v2_submodules(bytes);
    for (const auto& file : parse_status_v1(bytes, submodules))
        require(!file.file.empty() && (!file.submodule_dirty || file.is_submodule));
    for (const auto& file : parse_status_v2(bytes)) {
        require(!file.file.empty() && (!file.submodule_dirty || file.is_submodule));
        require_text(file.file);
    }
    for (const auto& ref : parse_ref_listing(bytes))
        require(!ref.name.empty());
    const auto listing = parse_config_listing(bytes);
    for (const auto& name : listing.filters)
        require(name.find('\0') == std::string::npos);
    for (const auto& file : parse_name_status(bytes))
        require_text(file.file);
    for (const auto& commit : parse_log_records(bytes)) {
        require(!commit.hash.empty());
        require_text(commit.message);
    }
    for (const auto& range : parse_diff_ranges(bytes))
        require(range.end_line > range.start_line);
    for (const auto& [branch, folder] : parse_worktree_list(bytes))
        require(!folder.empty());
    for (const auto& stash : parse_stash_list(bytes))
        require_text(stash.message);
    (void)parse_stash_files(bytes);
    (void)parse_submodule_status(bytes);
    (void)parse_todo_commits(bytes);
    (void)parse_unmerged_paths(bytes);
    (void)has_conflict_markers(bytes);

    const auto strict = parse_unmerged_index(bytes);
    if (!strict.error) {
        const auto lenient = parse_unmerged_stages(bytes);
        require(strict.paths.empty() == lenient.empty());
    }

    const auto blob = decode_blob(bytes);
    require_text(blob.text);
    if (blob.encoding != BlobEncoding::Utf8) {
        const auto again = decode_blob(encode_utf16(blob.text, blob.encoding, true));
        require(again.text == blob.text && again.encoding == blob.encoding);
    }
    const auto shown = debug_quote(bytes);
    require_text(shown);
    for (const char c : shown)
        require(static_cast<unsigned char>(c) >= 0x20);
    return 0;
}
