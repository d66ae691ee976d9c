#include "server/web/static_http/request.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include "common/unicode_trim.hpp"
#include "core/utf8.hpp"

namespace quarn::server::web::static_http {

namespace fs = std::filesystem;

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::vector<std::string_view> split_tokens(std::string_view line) {
    std::vector<std::string_view> tokens;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_space(line[i]))
            ++i;
        const std::size_t start = i;
        while (i < line.size() && !is_space(line[i]))
            ++i;
        if (i > start) tokens.push_back(line.substr(start, i - start));
    }
    return tokens;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
           });
}

// Decimal with an optional leading "+", the whole text.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

// ---- Request and helpers ----------------------------------------------------------------------------

bool within_root(const fs::path& root, const fs::path& path) {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

StaticRequest parse_request(std::string_view raw) {
    const std::string text = core::lossy_utf8(raw);
    std::vector<std::string_view> lines;
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (lf == std::string_view::npos) break;
        rest.remove_prefix(lf + 1);
    }
    StaticRequest request;
    if (lines.empty()) return request;
    const auto tokens = split_tokens(lines.front());
    if (!tokens.empty()) request.method = std::string(tokens[0]);
    if (tokens.size() > 1) request.target = std::string(tokens[1]);
    bool range_seen = false;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (!range_seen && (line.starts_with("Range:") || line.starts_with("range:"))) {
            range_seen = true;
            const std::string_view value = common::trim_unicode_whitespace(line.substr(6));
            if (value.starts_with("bytes=")) request.range = std::string(value.substr(6));
        }
        if (!request.cookie) {
            const std::size_t colon = line.find(':');
            if (colon != std::string_view::npos && iequals(line.substr(0, colon), "cookie"))
                request.cookie = std::string(common::trim_unicode_whitespace(line.substr(colon + 1)));
        }
    }
    return request;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(std::string_view text, std::uint64_t len) {
    const std::size_t dash = text.find('-');
    if (len == 0 || dash == std::string_view::npos) return std::nullopt;
    const std::string_view first = text.substr(0, dash);
    const std::string_view second = text.substr(dash + 1);
    std::uint64_t start = 0;
    std::uint64_t end = len - 1;
    if (first.empty()) {
        const auto k = parse_u64(second);
        if (!k || *k == 0) return std::nullopt;
        start = *k >= len ? 0 : len - *k;
    } else {
        const auto from = parse_u64(first);
        if (!from) return std::nullopt;
        start = *from;
        if (!second.empty()) {
            const auto to = parse_u64(second);
            if (!to) return std::nullopt;
            end = std::min(*to, len - 1);
        }
    }
    if (start >= len || end < start) return std::nullopt;
    return std::pair{start, end};
}

std::optional<std::uint8_t> hex(char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    return std::nullopt;
}

std::optional<fs::path> resolve_path(const fs::path& root, std::string_view target) {
    target = target.substr(0, target.find('?'));
    while (!target.empty() && target.front() == '/')
        target.remove_prefix(1);
    fs::path path = root;
    while (true) {
        const std::size_t slash = target.find('/');
        const std::string_view segment = target.substr(0, slash);
        if (!segment.empty()) {
            std::string decoded;
            for (std::size_t i = 0; i < segment.size(); ++i) {
                if (segment[i] != '%') {
                    decoded += segment[i];
                    continue;
                }
                if (i + 2 >= segment.size()) return std::nullopt;
                const auto high = hex(segment[i + 1]);
                const auto low = hex(segment[i + 2]);
                if (!high || !low) return std::nullopt;
                decoded += static_cast<char>(*high << 4 | *low);
                i += 2;
            }
            if (!core::valid_utf8(decoded)) return std::nullopt;
            if (decoded.find('/') != std::string::npos || decoded.find('\\') != std::string::npos ||
                decoded == "." || decoded == "..")
                return std::nullopt;
            path /= decoded;
        }
        if (slash == std::string_view::npos) break;
        target.remove_prefix(slash + 1);
    }
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec || !within_root(root, canonical)) return std::nullopt;
    return canonical;
}

std::string url_encode(std::string_view name) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size());
    for (const char c : name) {
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
            b == '.' || b == '_') {
            out += c;
        } else {
            out += '%';
            out += kDigits[b >> 4];
            out += kDigits[b & 15];
        }
    }
    return out;
}

std::string_view mime(const fs::path& path) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"json", "application/json"},
        {"wasm", "application/wasm"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"ico", "image/x-icon"},
        {"pdf", "application/pdf"},
        {"txt", "text/plain; charset=utf-8"},
        {"log", "text/plain; charset=utf-8"},
        {"mp3", "audio/mpeg"},
        {"mp4", "video/mp4"},
    };
    const std::string name = path.filename().string();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return "application/octet-stream";
    std::string extension = name.substr(dot + 1);
    if (!core::valid_utf8(extension)) return "application/octet-stream";
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    for (const auto& [ext, type] : kTypes)
        if (ext == extension) return type;
    return "application/octet-stream";
}

expected<std::string, std::string> listing_page(const fs::path& root, const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return unexpected(ec.message());
    struct Entry {
        std::string raw;
        bool directory;
    };
    std::vector<Entry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code kind_ec;
        // The entry's cached type, so only links cost a stat of their own.
        const bool directory = it->is_directory(kind_ec);
        entries.push_back({it->path().filename().string(), directory && !kind_ec});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.raw < b.raw; });

    std::string relative = core::lossy_utf8(folder.lexically_relative(root).string());
    if (relative == ".") relative.clear();
    std::replace(relative.begin(), relative.end(), '\\', '/');
    // The folder's name can come from a cloned repository or an archive: escaped like entry names.
    const std::string title = html_escape(relative);
    std::string page = "<!doctype html><meta charset=utf-8><title>Index of /" + title +
                       "</title><h1>Index of /" + title + "</h1><ul>";
    if (folder != root) page += "<li><a href=\"../\">../</a></li>";
    for (const Entry& entry : entries) {
        const std::string name = core::lossy_utf8(entry.raw);
        const char* suffix = entry.directory ? "/" : "";
        page +=
            "<li><a href=\"" + url_encode(name) + suffix + "\">" + html_escape(name) + suffix + " </a></li>";
    }
    page += "</ul>";
    return page;
}

}  // namespace quarn::server::web::static_http
