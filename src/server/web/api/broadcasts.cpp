#include "server/web/api/broadcasts.hpp"

#include "common/async/async.hpp"
#include "core/protocol/session_messages.hpp"
#include "server/runtime/services.hpp"

namespace quarn::server::web::api {

Async<void> broadcast_terminal_profiles(const WebHandles& handles) {
    if (!handles.context || !handles.context->relay) co_return;
    auto relay = handles.context->relay;
    // GCC 12 destroys a co_await result twice when it initialises an aggregate directly: take it first.
    std::vector<core::TerminalProfile> profiles = co_await relay->list_terminal_profiles();
    core::protocol::TerminalProfileList list;
    list.profiles = std::move(profiles);
    core::protocol::Message message = std::move(list);
    auto sending = relay->broadcast_client_message(std::move(message));
    co_await std::move(sending);
}

Async<void> broadcast_terminal_environments(const WebHandles& handles) {
    if (!handles.context || !handles.context->relay) co_return;
    auto relay = handles.context->relay;
    co_await relay->broadcast_session_list();
}

}  // namespace quarn::server::web::api
