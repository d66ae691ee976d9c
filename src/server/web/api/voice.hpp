#pragma once
// The Web UI's voice routes: the speech settings (the "asr" section), the companion's model state, and
// the model, transcription and start/stop requests passed to the companion through the supervisor, so
// that the browser never holds the companion's address or token.

#include "common/async/async.hpp"
#include "server/web/router.hpp"

namespace quarn::server::web::api {

Async<RouteResult> get_voice_config(RouteCall call);
Async<RouteResult> put_voice_config(RouteCall call);
Async<RouteResult> get_voice_model_status(RouteCall call);
Async<RouteResult> load_voice_model(RouteCall call);
Async<RouteResult> unload_voice_model(RouteCall call);
Async<RouteResult> transcribe(RouteCall call);
Async<RouteResult> transcribe_stream(RouteCall call);
Async<RouteResult> start_voice_server(RouteCall call);
Async<RouteResult> stop_voice_server(RouteCall call);

}  // namespace quarn::server::web::api
