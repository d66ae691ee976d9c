/*
 * Runs the first download of grammar bundles on a thread of its own. start_grammar_cache must not
 * run again while that thread is joinable, because assigning over a joinable std::thread ends the
 * process.
 */
#include "app/syntax/grammar_startup.hpp"

#include <pthread.h>
#include <spdlog/spdlog.h>

#include <thread>

#include "app/syntax/grammar_bundles.hpp"
#include "app/syntax/highlight_worker.hpp"

namespace quarn::app::syntax {

namespace {

// A static joinable thread would end the process when destroyed at exit, so stop_grammar_cache has
// to join it.
std::thread& download_thread() {
    static std::thread thread;
    return thread;
}

}  // namespace

void start_grammar_cache(const std::filesystem::path& dir) {
    auto& bundles = GrammarBundles::instance();
    if (auto set = bundles.set_cache_dir(dir); !set) {
        spdlog::warn("failed to configure syntax parser cache: {}", set.error());
        return;
    }
    download_thread() = std::thread([&bundles] {
        const auto cached = bundles.downloaded_names();
        // One complete bundle is enough to skip the download.
        if (!cached.empty()) {
            spdlog::info("syntax parser cache already contains {} parser(s); skipping startup download",
                         cached.size());
            return;
        }
        spdlog::info("downloading syntax parsers in background...");
        if (auto fetched = bundles.download_all()) {
            spdlog::info("downloaded {} new syntax parsers", *fetched);
        } else {
            spdlog::warn("syntax parser download failed: {}", fetched.error());
        }
    });
    pthread_setname_np(download_thread().native_handle(), "quarn-grammars");
}

void stop_grammar_cache() {
    // Cancelled before the join, which would otherwise wait for the transfers to finish.
    GrammarBundles::instance().cancel_downloads();
    if (download_thread().joinable()) download_thread().join();
    shutdown_highlight_worker();
}

}  // namespace quarn::app::syntax
