/*
 * Names, creates, recognises and deletes the temporary folders of drag-outs. Deletion is
 * recursive, so it runs only on paths that is_drag_staging_dir accepts, which are the shape
 * new_drag_staging_dir builds. The retries run on a detached thread and do not hold up the caller.
 */
#include "app/app_state/drag_staging.hpp"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <thread>

#include "common/atomic_write.hpp"
#include "core/utf8.hpp"
#include "transport/limits.hpp"

namespace quarn::app::app_state {

namespace fs = std::filesystem;

namespace {

bool is_uuid(const std::string& s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
}

}  // namespace

fs::path drag_staging_root() {
    return transport::per_user_temp_dir() / "quarn-drag";
}

// The order matters, since mkdir creates one level only: parents first, then the per-user folder,
// then the root inside it. Errors are not reported to the caller.
void make_drag_staging_root() {
    std::error_code ec;
    fs::create_directories(transport::per_user_temp_dir().parent_path(), ec);
    for (const fs::path& dir : {transport::per_user_temp_dir(), drag_staging_root()})
        ::mkdir(dir.c_str(), 0700);  // an existing folder is kept as it is
}

fs::path new_drag_staging_dir() {
    return drag_staging_root() / common::random_uuid_v4();
}

// The comparison is by path text, so another spelling of the root does not match, and a trailing
// slash fails because it leaves no file name.
bool is_drag_staging_dir(const fs::path& path) {
    if (!path.has_parent_path() || !path.has_filename()) return false;
    const std::string name = path.filename().string();
    return path.parent_path() == drag_staging_root() && core::valid_utf8(name) && is_uuid(name);
}

void schedule_staging_cleanup(const fs::path& path) {
    if (!is_drag_staging_dir(path)) {
        spdlog::warn("[drag-out] refusing to clean a non-staging directory: path={}", path.string());
        return;
    }
    spdlog::warn("[drag-out] file operation: delete drag staging directory: path={}", path.string());
    // The thread holds its own copy of the path, as the caller's may be gone by the next attempt.
    std::thread([path] {
        for (int attempt = 0; attempt < 20; ++attempt) {
            // The first attempt runs at once; the 19 waits after it spread the rest over nine and
            // a half minutes.
            if (attempt > 0) std::this_thread::sleep_for(std::chrono::seconds(30));
            std::error_code ec;
            // Finishes only when the folder is known to be absent; if the lookup itself fails,
            // removal is still tried.
            if (!fs::exists(path, ec) && !ec) return;
            fs::remove_all(path, ec);
            if (!ec) return;
        }
    }).detach();
}

}  // namespace quarn::app::app_state
