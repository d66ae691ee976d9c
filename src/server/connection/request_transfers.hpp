#pragma once
// The four file transfers that a request task executes itself, with their content as a request body
// instead of inside the JSON message: FetchFile and DownloadStart answer directly as response 0;
// TempFileUploadStart and SaveFile (content in the body) queue their result on the child connection.

#include "common/async/async.hpp"
#include "server/connection/request_execution.hpp"

namespace quarn::server::connection {

Async<Status> handle_fetch_file_request(Connection& child, transport::ReceivedMessage request,
                                        CorrelatedAnswer& answer, const RequestExecution& execution);
Async<Status> handle_download_request(Connection& child, transport::ReceivedMessage request,
                                      CorrelatedAnswer& answer, const RequestExecution& execution);
Async<Status> handle_temp_file_upload_body_request(Connection& child, transport::ReceivedMessage request,
                                                   const RequestExecution& execution);
Async<Status> handle_save_file_body_request(Connection& child, transport::ReceivedMessage request,
                                            const RequestExecution& execution);

}  // namespace quarn::server::connection
