/*
 * Carries out the four file transfers whose content travels as a transport body. Each handler
 * moves its message out of the request, checks access to the session, and then needs the file
 * service from RequestExecution before it calls the matching feature function. Fetch and download
 * queue their response directly under the request's id, while upload and save send a result on the
 * child connection, where the request task's reply loop numbers and forwards it. A returned error
 * means that the handler has queued no error response itself; the caller does that.
 */
#include "server/connection/request_transfers.hpp"

#include <fmt/format.h>

#include "core/protocol/messages.hpp"
#include "server/connection/connection.hpp"
#include "server/connection/log.hpp"
#include "server/features/files_transfer.hpp"
#include "transport/message.hpp"

namespace quarn::server::connection {

namespace protocol = core::protocol;
using transport::OutboundCommand;

namespace {

// Folds two outcomes into one error: the check itself failed, or it succeeded and said no.
// Handlers run it before looking at execution.files, so a refused client gets the refusal even
// where transfers are not available.
Async<Status> check_access(Connection& child, core::SessionId session) {
    auto access = co_await child.ensure_session_access(session);
    if (!access) co_return unexpected(access.error());
    if (!*access) co_return unexpected(fmt::format("Access to session {} was refused", session.to_string()));
    co_return Status{};
}

Status unavailable(std::string_view name) {
    return unexpected(fmt::format("{} is not available on this server", name));
}

// Response 0 with its body; the caller finishes the answer.
Async<Status> respond_with_body(CorrelatedAnswer& answer, protocol::Message message,
                                transport::OutboundBody body) {
    auto encoded = transport::encode_message_with_body(message, std::move(body));
    if (!encoded) co_return unexpected(encoded.error().message());
    // The number is taken after the encoding has succeeded. If encoding fails, the count is still
    // 0 and the caller's error becomes response 0.
    transport::StartMessage start(answer.id, answer.responses++, std::move(*encoded));
    // Waits for room among the unsent answers, so a slow peer holds back this request instead of
    // letting large answers pile up.
    auto sent = co_await answer.outbound->send_when_room(std::move(start));
    if (!sent) co_return unexpected(std::string("Persistent request writer stopped"));
    co_return Status{};
}

}  // namespace

Async<Status> handle_fetch_file_request(Connection& child, transport::ReceivedMessage request,
                                        CorrelatedAnswer& answer, const RequestExecution& execution) {
    auto fetch = std::move(request.message.get<protocol::FetchFile>());
    connection_log()->info("Client {} requested file for session {} path={} max_size={}", child.peer_text(),
                           fetch.session_id.to_string(), fetch.path, fetch.max_size);
    if (auto access = co_await check_access(child, fetch.session_id); !access) co_return access;
    if (!execution.files) co_return unavailable("FetchFile");
    // The session and path are copied because the fetch is moved into the read, and both are
    // needed afterwards for the recent file list.
    const auto session = fetch.session_id;
    auto path = fetch.path;
    auto read = co_await features::read_file_transport(*execution.files, std::move(fetch));
    if (!read) co_return unexpected(read.error());
    // Two kinds of failure exist here. A failed read result ends the handler, while an error
    // inside the message is sent to the client as ordinary content and just keeps the file out of
    // the recent list. The flag must be read before the message is moved.
    const bool found = !read->message.error;
    protocol::Message content = std::move(read->message);
    auto sent = co_await respond_with_body(answer, std::move(content), std::move(read->body));
    // The session list with the file on top follows the content.
    if (sent && found) co_await execution.files->record_recent_file_and_broadcast(session, std::move(path));
    co_return sent;
}

Async<Status> handle_download_request(Connection& child, transport::ReceivedMessage request,
                                      CorrelatedAnswer& answer, const RequestExecution& execution) {
    auto download = std::move(request.message.get<protocol::DownloadStart>());
    connection_log()->info("download request received from {} task_id={}", child.peer_text(),
                           download.task_id);
    if (auto access = co_await check_access(child, download.session_id); !access) co_return access;
    if (!execution.files) co_return unavailable("DownloadStart");
    // The result message and its body come back together; the body is handed on to the transport
    // with the response and not copied into the message.
    auto streamed = co_await features::download_transport(*execution.files, std::move(download));
    if (!streamed) co_return unexpected(streamed.error());
    protocol::Message result = std::move(streamed->message);
    co_return co_await respond_with_body(answer, std::move(result), std::move(streamed->body));
}

Async<Status> handle_temp_file_upload_body_request(Connection& child, transport::ReceivedMessage request,
                                                   const RequestExecution& execution) {
    auto upload = std::move(request.message.get<protocol::TempFileUploadStart>());
    if (auto access = co_await check_access(child, upload.session_id); !access) co_return access;
    if (!execution.files) co_return unavailable("TempFileUploadStart");
    // There is no error branch because the upload returns the client's message itself rather than
    // an expected value.
    protocol::Message result =
        co_await features::upload_temp_file(*execution.files, std::move(upload), std::move(request.body));
    // Success here means that the child accepted the result, not that the client has it. The reply
    // loop picks it up from child_replies and gives it its sequence number.
    co_return co_await child.send_message(std::move(result));
}

Async<Status> handle_save_file_body_request(Connection& child, transport::ReceivedMessage request,
                                            const RequestExecution& execution) {
    auto save = std::move(request.message.get<protocol::SaveFile>());
    if (auto access = co_await check_access(child, save.session_id); !access) co_return access;
    if (!execution.files) co_return unavailable("SaveFile");
    // The content comes from the request body, as the caller chooses this handler when the
    // message's own data field is empty. A failed save is returned and answered as a ServerError.
    auto saved =
        co_await features::save_file_body(*execution.files, std::move(save), std::move(request.body));
    if (!saved) co_return unexpected(saved.error());
    protocol::Message result = std::move(*saved);
    co_return co_await child.send_message(std::move(result));
}

}  // namespace quarn::server::connection
