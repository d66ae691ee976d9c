#pragma once
// What the chat panel's tasks off the UI thread send themselves: there the model cannot be reached, so
// they type through their own clone of the connection.

#include "app/app_state/client_connection.hpp"
#include "core/records/session_id.hpp"

namespace quarn::app::app_state {

// Types one carriage return into `session`; false when the connection took nothing.
bool type_carriage_return(ClientConnection& client, const core::SessionId& session);

}  // namespace quarn::app::app_state
