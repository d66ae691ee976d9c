#pragma once
// One control command in, one result out. Every failure a command reports is an `error` result; the
// connection goes on with its next request.

#include "screen/server/ctl/state.hpp"
#include "screen_ctl/records.hpp"

namespace quarn::screen::server::ctl {

screen_ctl::ResponsePayload dispatch(CtlState& state, const screen_ctl::Cmd& command);

// The three tool paths as the paths reply, the status and the paths-changed event carry them.
screen_ctl::Paths paths();

}  // namespace quarn::screen::server::ctl
