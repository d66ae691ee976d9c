// The explorer's requests as the model applies them: listings, the pinned tree the tab keeps, file
// operations sent on the primary connection, and the path clipboard shared by every window.

#include <spdlog/spdlog.h>

#include <type_traits>
#include <variant>

#include "app/app_state/panel_actions.hpp"
#include "core/protocol/file_messages.hpp"

namespace quarn::app::app_state {

namespace um = ui_message;
namespace protocol = core::protocol;

namespace {

// For the operations that have no request method of their own in AppState. A failed send is only
// logged.
void send(AppState& state, protocol::Message message, std::string_view what) {
    // Without a connection nothing is sent; the user sees the connection overlay instead.
    if (!state.client) return;
    if (auto sent = state.send_to_server(std::move(message)); !sent)
        spdlog::warn("[explorer] {} not sent: {}", what, sent.error());
}

}  // namespace

// Returns no events of its own: what the server did comes back later as messages that
// AppState::handle_workspace_message() turns into events. The chain has no final else, so a new
// kind of intent compiles without a branch here and does nothing.
UiEvents apply_intent(AppState& state, um::ExplorerIntent& intent) {
    std::visit(
        [&](auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, um::ExplorerListFolder>) {
                // Asks for the listing only; no navigation target is set and the viewing path
                // stays as it is.
                state.request_path_content(m.session, m.path);
            } else if constexpr (std::is_same_v<T, um::ExplorerNailState>) {
                state.set_explorer_nail_state(m.window, m.nailed, std::move(m.root), std::move(m.expanded),
                                              std::move(m.listings));
            } else if constexpr (std::is_same_v<T, um::ExplorerCreatePath>) {
                state.request_create_path(m.session, m.path, m.is_dir);
            } else if constexpr (std::is_same_v<T, um::ExplorerRenamePath>) {
                // Logged before the send, which moves both paths out of the intent.
                spdlog::info("[explorer] rename session={} from={} to={}", m.session.to_string(), m.old_path,
                             m.new_path);
                send(state, protocol::RenamePath{m.session, std::move(m.old_path), std::move(m.new_path)},
                     "RenamePath");
            } else if constexpr (std::is_same_v<T, um::ExplorerDeletePaths>) {
                spdlog::info("[explorer] delete session={} entries={}", m.session.to_string(),
                             m.paths.size());
                send(state, protocol::DeletePaths{m.session, std::move(m.paths)}, "DeletePaths");
            } else if constexpr (std::is_same_v<T, um::ExplorerPastePaths>) {
                // The request carries its own sources and cut flag; the clipboard in the state is
                // not read here.
                send(state,
                     protocol::PastePaths{m.session, std::move(m.sources), std::move(m.destination), m.cut},
                     "PastePaths");
            } else if constexpr (std::is_same_v<T, um::ExplorerSetClipboard>) {
                // Kept in the application state and not in a tab, so a path copied in one window
                // can be pasted in another. The cut flag outlives this call:
                // on_paste_paths_result() reads it to decide whether a successful paste empties
                // the clipboard.
                state.explorer_clipboard_paths = std::move(m.paths);
                state.explorer_clipboard_clear_after_paste = m.cut;
                state.explorer_clipboard_source = std::move(m.server_id);
            } else if constexpr (std::is_same_v<T, um::ExplorerGenerateConfig>) {
                state.request_generate_quarn_config(m.session, m.folder, std::move(m.kind));
            } else if constexpr (std::is_same_v<T, um::ExplorerHostFolder>) {
                state.request_start_static_http_server(m.session, m.folder);
            } else if constexpr (std::is_same_v<T, um::ExplorerOpenInApp>) {
                state.request_new_session_with_cwd_and_app(m.window, std::move(m.folder), std::nullopt,
                                                           std::move(m.app));
            }
        },
        intent.what);
    // An empty result means that nothing needs redrawing yet, not that the request failed.
    return {};
}

}  // namespace quarn::app::app_state
