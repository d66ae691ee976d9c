#pragma once
// A private page that sends the browser on to an address carrying a credential (a one-time sign-in
// ticket), so that the address never stands on a command line, where every user of the machine can
// read it. The browser is given the page's path instead.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/expected.hpp"

namespace quarn::common {

// The page's text: an immediate refresh to `url` (escaped), a link to it, and no referrer.
std::string forwarding_page_html(std::string_view url);
// Writes a page (0600; the folder and missing parents 0700) that forwards to `url` at once, and removes
// the pages of earlier calls that are older than two minutes (their tickets have expired by then).
expected<std::filesystem::path, std::string> write_forwarding_page(const std::filesystem::path& folder,
                                                                   std::string_view url);

}  // namespace quarn::common
