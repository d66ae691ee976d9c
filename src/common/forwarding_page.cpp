/*
 * Builds an HTML page that redirects to an address and stores it under a new random name, after
 * sweeping expired pages from the same folder. The sweep knows its files by the same prefix and
 * suffix that form the new name, so both places must keep using the two constants.
 */
#include "common/forwarding_page.hpp"

#include <chrono>
#include <string>
#include <system_error>

#include "common/atomic_write.hpp"
#include "common/html_escape.hpp"

namespace quarn::common {

namespace {

constexpr std::string_view kPrefix = "open-";
constexpr std::string_view kSuffix = ".html";
constexpr auto kPageLifetime = std::chrono::minutes(2);

// Best effort: a folder that cannot be opened, such as one not created yet, ends the loop at once,
// and a file that cannot be inspected or removed is passed over.
void remove_old_pages(const std::filesystem::path& folder) {
    std::error_code ec;
    const auto now = std::filesystem::file_time_type::clock::now();
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) continue;
        std::error_code ignored;
        const auto written = it->last_write_time(ignored);
        if (!ignored && now - written > kPageLifetime) std::filesystem::remove(it->path(), ignored);
    }
}

}  // namespace

std::string forwarding_page_html(std::string_view url) {
    // Both uses below stand in double-quoted attributes, where a raw quote in the address would
    // end the value early.
    const std::string target = html_escape(url);
    return "<!doctype html>\n<html><head><meta charset=\"utf-8\"><meta name=\"referrer\" "
           "content=\"no-referrer\">"
           "<meta http-equiv=\"refresh\" content=\"0; url=" +
           target + "\"><title>Opening\xE2\x80\xA6</title></head>\n<body><p><a href=\"" + target +
           "\">Continue</a></p></body></html>\n";
}

expected<std::filesystem::path, std::string> write_forwarding_page(const std::filesystem::path& folder,
                                                                   std::string_view url) {
    const std::string page = forwarding_page_html(url);
    remove_old_pages(folder);
    const auto path = folder / (std::string(kPrefix) + random_uuid_v4() + std::string(kSuffix));
    if (auto written = atomic_write(path, page, true); !written)
        return unexpected(std::move(written.error()));
    return path;
}

}  // namespace quarn::common
