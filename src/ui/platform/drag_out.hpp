#pragma once
// Dragging files out of the application's windows into other applications, as an XDND source.
//
// A local-file drag offers file URIs of files that exist here. A file-promise drag offers files that
// still live on a server: when the receiver asks for the data after the drop, each promised file is
// fetched by the caller's writer into a fresh folder under the per-user temporary folder, and the
// receiver then gets the URIs of the files that arrived.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ui/window_id.hpp"

namespace quarn::ui::platform {

struct FilePromiseItem {
    std::string name;       // file name offered to the receiver
    std::string file_type;  // type of the promised file, chosen by the caller
    std::string payload;    // the caller's description of the data's source, passed back untouched
};

// Called exactly once, from any thread, with an error text or none on success.
using PromiseCompletion = std::function<void(std::optional<std::string> error)>;
// Writes the item to the destination path and then calls the completion.
using PromiseWriter =
    std::function<void(const FilePromiseItem& item, const std::string& dest, PromiseCompletion done)>;

// Both start a drag session while the left button is held in the window: from a mouse-down or a left
// drag handler, or outside event handlers when the last event was one of those and the button is still
// held. False when no session began.
bool start_file_promise_drag(WindowId window, const std::vector<FilePromiseItem>& items,
                             PromiseWriter writer);
bool start_real_file_drag(WindowId window, const std::vector<std::string>& paths);

// The promise bookkeeping behind a drag: each provider's item is taken by its single write; a
// cancelled drag forgets them all.
using PromiseProvider = std::uint64_t;
std::vector<PromiseProvider> set_promise_drag_state(const std::vector<FilePromiseItem>& items,
                                                    PromiseWriter writer);
std::optional<std::string> promise_file_name(PromiseProvider provider);
void promise_write(PromiseProvider provider, const std::string& dest, PromiseCompletion done);
// Ends a session: operation 0 (cancelled) clears the providers, any other keeps them for the writes.
void drag_session_ended(int operation);

// True while a drag session is running (between its start and the receiver's answer or a cancel).
bool drag_session_active();

// Removes the folders that earlier promise drags fetched into (their receivers are done with them).
void remove_promise_folders();

// The per-user temporary folder ($XDG_RUNTIME_DIR/quarn, else ~/.ostrelterminal/tmp), created 0700.
std::optional<std::string> user_temp_dir();

}  // namespace quarn::ui::platform
