#pragma once
// The access rules of the configuration port that look only at the request: which host names count as
// loopback (for the cookie's Secure flag), the cross-site guard, and the ticket's redirect.

#include <string>
#include <string_view>

#include "server/web/http.hpp"

namespace quarn::server::web {

// True for a Host header naming a loopback address or "localhost" (any case, with or without port).
bool is_loopback_host(const std::string* host);
// POST, PUT, PATCH and DELETE.
bool is_state_changing(std::string_view method);
// A request passes unless it is marked cross-site, or its Origin (without scheme and trailing "/")
// differs from its Host in more than letter case. Without Origin it passes.
bool passes_cross_site_guard(const HttpRequest& request);
// The 303 that sets the settings cookie and sends the browser to the target without its ticket.
HttpResponse ticket_response(const HttpRequest& request, std::string_view session_token);

}  // namespace quarn::server::web
