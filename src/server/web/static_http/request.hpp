#pragma once
// What a hosted folder's server reads from outside: the request head, byte ranges and request targets,
// and the texts it builds from file names (links, escaped names, content types, listings).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/html_escape.hpp"
#include "core/expected.hpp"

namespace quarn::server::web::static_http {

// The parts of a request head the server looks at.
struct StaticRequest {
    std::string method;
    std::string target = "/";
    std::optional<std::string> range;   // the text after "bytes="
    std::optional<std::string> cookie;  // the first Cookie header's value
};

// The head as read (lossy UTF-8, lines ending at LF with a CR before it dropped).
StaticRequest parse_request(std::string_view raw);
// Inclusive (start, end) of a "bytes=" range text for a file of `len` bytes, or nothing.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(std::string_view text, std::uint64_t len);
// The canonical path the target names inside `root`, or nothing (bad escape, "..", a separator in a
// segment, missing, or outside the root once links are resolved).
std::optional<std::filesystem::path> resolve_path(const std::filesystem::path& root, std::string_view target);
// Whether `path` is `root` or lies below it, compared component by component.
bool within_root(const std::filesystem::path& root, const std::filesystem::path& path);
// The value of one hexadecimal digit.
std::optional<std::uint8_t> hex(char c);
// Bytes other than ASCII letters, digits, "-", "." and "_" as "%XX".
std::string url_encode(std::string_view name);
using common::html_escape;
std::string_view mime(const std::filesystem::path& path);
// The generated listing of `folder` (a folder inside `root`); an error when it cannot be opened.
expected<std::string, std::string> listing_page(const std::filesystem::path& root,
                                                const std::filesystem::path& folder);

}  // namespace quarn::server::web::static_http
