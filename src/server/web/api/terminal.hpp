#pragma once
// The terminal observer's settings and the push providers, each section as its web form.

#include "server/web/router.hpp"

namespace quarn::server::web::api {

boost::asio::awaitable<RouteResult> get_terminal(RouteCall call);
boost::asio::awaitable<RouteResult> put_terminal(RouteCall call);

boost::asio::awaitable<RouteResult> get_notifications(RouteCall call);
boost::asio::awaitable<RouteResult> put_notifications(RouteCall call);
boost::asio::awaitable<RouteResult> test_apns(RouteCall call);
boost::asio::awaitable<RouteResult> test_fcm(RouteCall call);
boost::asio::awaitable<RouteResult> test_tpns(RouteCall call);

}  // namespace quarn::server::web::api
