#pragma once
// The access rules of the configuration port that look only at the request: which host names count as
// loopback (for the cookie's Secure flag), the cross-site guard, the ticket's redirect and the page
// that says how to get one.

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
// The 303 that sets the settings cookie and sends the browser to the target without its ticket; for a
// navigation that another site started, a page that sets the cookie and sends the browser on.
HttpResponse ticket_response(const HttpRequest& request, std::string_view session_token);
// The 403 page for the Web UI's start page without a session: how to sign in.
HttpResponse sign_in_page();

}  // namespace quarn::server::web
