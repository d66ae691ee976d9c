// Feeds arbitrary bytes to a hosted folder's request reader as a request head. Beyond not crashing: a
// range lies inside the file, a resolved target stays inside the hosted root (a fixed tree with a link
// that leads out of it), links and escaped names carry no markup characters.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "server/web/static_http/request.hpp"

namespace fs = std::filesystem;
using namespace quarn::server::web::static_http;

namespace {

fs::path g_base;
fs::path g_root;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string pattern = (fs::temp_directory_path() / "quarn-static-fuzz-XXXXXX").string();
    const fs::path base = fs::canonical(::mkdtemp(pattern.data()));
    g_base = base;
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(g_base, ec);
    });
    g_root = base / "root";
    fs::create_directories(g_root / "sub");
    fs::create_directories(base / "outside");
    std::ofstream(g_root / "a b.txt") << "x";
    std::ofstream(base / "outside" / "secret") << "x";
    fs::create_symlink(base / "outside", g_root / "out");
    fs::create_symlink(base / "outside" / "secret", g_root / "sub" / "s");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const StaticRequest request = parse_request(text);

    if (request.range) {
        for (const std::uint64_t len : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{10}, UINT64_MAX}) {
            if (const auto range = parse_range(*request.range, len))
                if (range->first > range->second || range->second >= len) std::abort();
        }
    }
    if (const auto path = resolve_path(g_root, request.target)) {
        if (!within_root(g_root, *path)) std::abort();
        if (path->string().find("outside") != std::string::npos) std::abort();
    }
    for (const char c : url_encode(request.target)) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '.' || c == '_' || c == '%';
        if (!plain) std::abort();
    }
    const std::string escaped = html_escape(request.target);
    if (escaped.find_first_of("<>\"") != std::string::npos) std::abort();
    (void)mime(request.target);
    return 0;
}
