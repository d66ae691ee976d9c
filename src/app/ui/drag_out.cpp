// The model's headers come first: inside quarn::app they say `ui::` for the framework, which the
// panels' namespace would hide.
#include "app/app_state/app_state.hpp"
#include "app/ui/drag_out.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <memory>

#include "app/app_state/drag_staging.hpp"
#include "app/app_state/global.hpp"  // send_off_thread
#include "app/i18n/i18n.hpp"
#include "app/platform/desktop.hpp"
#include "app/ui/post.hpp"
#include "ui/platform/app.hpp"

namespace quarn::app::ui::drag_out {

namespace fs = std::filesystem;
namespace platform = ::quarn::ui::platform;
using ::quarn::ui::WindowId;

namespace {

// Extension (lower case) -> offered type; any other extension gives "public.data".
constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
    {"png", "public.png"},
    {"jpg", "public.jpeg"}, {"jpeg", "public.jpeg"},
    {"gif", "com.compuserve.gif"},
    {"webp", "org.webmproject.webp"},
    {"heic", "public.heic"},
    {"tiff", "public.tiff"}, {"tif", "public.tiff"},
    {"svg", "public.svg-image"},
    {"pdf", "com.adobe.pdf"},
    {"txt", "public.plain-text"}, {"md", "public.plain-text"}, {"log", "public.plain-text"},
    {"json", "public.json"},
    {"xml", "public.xml"},
    {"html", "public.html"}, {"htm", "public.html"},
    {"yaml", "public.plain-text"}, {"yml", "public.plain-text"}, {"toml", "public.plain-text"},
    {"ini", "public.plain-text"}, {"conf", "public.plain-text"},
    {"c", "public.source-code"}, {"h", "public.source-code"}, {"cpp", "public.source-code"},
    {"hpp", "public.source-code"}, {"py", "public.source-code"}, {"rs", "public.source-code"},
    {"go", "public.source-code"}, {"js", "public.source-code"}, {"ts", "public.source-code"},
    {"java", "public.source-code"}, {"sh", "public.source-code"}, {"rb", "public.source-code"},
    {"php", "public.source-code"},
    {"zip", "public.zip-archive"},
    {"tar", "public.archive"}, {"gz", "public.archive"}, {"xz", "public.archive"},
    {"bz2", "public.archive"}, {"7z", "public.archive"},
    {"mp4", "public.movie"}, {"mov", "public.movie"}, {"m4v", "public.movie"},
    {"mp3", "public.audio"}, {"wav", "public.audio"}, {"aac", "public.audio"},
    {"flac", "public.audio"}, {"m4a", "public.audio"},
};

// Calls the platform's completion exactly once: with the download's result, or, when the request is
// dropped unanswered (no model, channel closed), with an error so the receiver is not kept waiting.
class OnceCompletion {
public:
    // Holds the receiver's completion by value, so it outlives the call that delivered it.
    explicit OnceCompletion(platform::PromiseCompletion done) : done_(std::move(done)) {}
    // After an answer this call does nothing, since called_ is already set. Only an object that
    // dies unanswered reports the error.
    ~OnceCompletion() { (*this)(std::string("The download did not start.")); }
    OnceCompletion(const OnceCompletion&) = delete;
    OnceCompletion& operator=(const OnceCompletion&) = delete;
    void operator()(std::optional<std::string> error) {
        // The exchange lets a single caller through even when two threads answer at once. An empty
        // completion is skipped.
        if (called_.exchange(true) || !done_) return;
        done_(std::move(error));
    }

private:
    platform::PromiseCompletion done_;
    std::atomic<bool> called_{false};
};

}  // namespace

// The text after the last dot is lower-cased and looked up in kTypes: "Photo.JPG" gives
// public.jpeg and "a.tar.gz" is looked up as "gz", giving public.archive. A name without a dot is
// looked up whole, so "Makefile" ends at public.data.
std::string promise_file_type(std::string_view name, bool is_dir) {
    if (is_dir) return "public.folder";
    const auto dot = name.rfind('.');
    std::string ext(dot == std::string_view::npos ? name : name.substr(dot + 1));
    // std::tolower is undefined for negative values, so each character passes through unsigned
    // char first.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [extension, type] : kTypes) {
        if (extension == ext) return std::string(type);
    }
    return "public.data";
}

// Paths without a last component are left out, and if none remains there is no drag. A standard
// exception from the platform counts as a drag that did not begin, so the caller sees one kind of
// failure.
bool begin_file_promise_drag(WindowId window, const core::SessionId& session, const std::vector<DragItem>& items) {
    std::vector<platform::FilePromiseItem> promised;
    for (const auto& [path, is_dir] : items) {
        auto name = utils::last_path_component(path);
        if (!name) continue;
        // The remote path travels as the item's payload, which write_promise later uses as the
        // path to download.
        promised.push_back({*name, promise_file_type(*name, is_dir), path});
    }
    if (promised.empty()) return false;
    spdlog::info("[drag-out] beginning promise drag: item_count={}", promised.size());
    try {
        // The writer captures the window and the session by value, because it may be called after
        // this function has returned.
        return platform::start_file_promise_drag(
            window, promised,
            [window, session](const platform::FilePromiseItem& item, const std::string& dest,
                              platform::PromiseCompletion done) {
                write_promise(window, session, item, dest, std::move(done));
            });
    } catch (const std::exception& e) {
        spdlog::error("[drag-out] exception during promise drag begin: {}", e.what());
        return false;
    }
}

void write_promise(WindowId window, const core::SessionId& session, const platform::FilePromiseItem& item,
                   const std::string& dest, platform::PromiseCompletion done) {
    // The promise item carries no folder flag, so it is read back from the type that
    // promise_file_type gave it.
    const bool is_dir = item.file_type == "public.folder";
    spdlog::info("[drag-out] promise write began: payload={} dest={} is_dir={}", item.payload, dest, is_dir);
    const fs::path dest_path(dest);
    if (is_dir) {
        // A failure here is not reported at once; it can show up in the download's result or in
        // the existence check afterwards.
        std::error_code ignored;
        fs::create_directories(dest_path, ignored);
    }
    // The download takes the containing folder: for "/tmp/out/a.txt" that is "/tmp/out". A bare
    // name gives an empty folder.
    const std::string folder = dest_path.has_parent_path() ? dest_path.parent_path().string() : std::string();
    // The promise is kept only once the download's result is in, and then only when the item is there.
    auto once = std::make_shared<OnceCompletion>(std::move(done));
    // The completion is shared because the callback must be copyable while OnceCompletion is not.
    // When the last copy of the callback goes away without being called, the destructor answers in
    // its place. An error from the download is passed on as it is, and the existence check runs
    // only after a success.
    auto finished = [once, dest_path](std::optional<std::string> error) {
        std::error_code ec;
        if (!error && !fs::exists(dest_path, ec)) error = "The dragged item did not arrive.";
        (*once)(std::move(error));
    };
    // This can run outside the UI thread, so the request goes through the off-thread sender and
    // not through post_ui.
    app_state::global::send_off_thread(app_state::AppMessage{app_state::AppMessage::Ui{
        app_state::UiMessage{app_state::ui_message::StartDownload{{item.payload}, folder, window, session,
                                                                  std::move(finished)}}}});
}

// Only the paths are passed on; the folder flags are not part of the staged request.
void start_staged_download(WindowId window, const core::SessionId& session, const std::vector<DragItem>& items) {
    std::vector<std::string> paths;
    for (const auto& item : items)
        paths.push_back(item.first);
    post_ui(app_state::ui_message::StartStagedDownload{window, session, std::move(paths)});
}

// Accepts only files that lie directly in one staging folder, and refuses the whole list
// otherwise: "/s/a.txt" with "/s/sub/b.txt" is turned down because the parents differ. A refusal
// is logged and neither starts a drag nor shows a message.
void hand_over_staged(std::vector<std::string> paths, WindowId focused) {
    const fs::path folder = paths.empty() ? fs::path() : fs::path(paths.front()).parent_path();
    // The empty list is tested first, since the folder is derived from the first path.
    if (paths.empty() || folder.empty() || !app_state::is_drag_staging_dir(folder)) {
        spdlog::warn("[drag-out] refusing paths outside the staging directory: paths=[{}]", fmt::join(paths, ", "));
        return;
    }
    if (std::any_of(paths.begin(), paths.end(), [&](const auto& p) { return fs::path(p).parent_path() != folder; })) {
        spdlog::warn("[drag-out] refusing paths from different directories: paths=[{}]", fmt::join(paths, ", "));
        return;
    }
    // The button may have been released while the files were arriving. In that case, or when the
    // drag does not begin or throws, control falls through to the status message so the user still
    // learns where the files are.
    if (platform::is_primary_mouse_button_down()) {
        bool begun = false;
        try {
            begun = platform::start_real_file_drag(focused, paths);
        } catch (const std::exception& e) {
            spdlog::error("[drag-out] exception during local file drag begin: {}", e.what());
        }
        // The folder stays while the drop may still read it; the next start removes it.
        if (begun) return;
    }
    ui::model().show_focused_status_message(
        app_state::StatusLevel::Success, i18n::t_fmt1("transfer.download_staged", folder.string()));
}

// Supplies both routes of a drag: the promise drag, whose false result tells the panel to fall
// back, and the staged download. The button query lets the panel ask for the state at that moment.
content_panel::DragOutHooks content_panel_hooks() {
    content_panel::DragOutHooks hooks;
    hooks.begin_file_promise_drag = begin_file_promise_drag;
    hooks.primary_button_down = [] { return platform::is_primary_mouse_button_down(); };
    hooks.start_download = start_staged_download;
    return hooks;
}

}  // namespace quarn::app::ui::drag_out
