/*
 * Serves highlighting requests on one background thread that keeps a parsed tree and its text for
 * each key. The request functions at the end record or clear the key's latest window request, then
 * push a job, which coalesce may merge with queued ones. The thread takes jobs from the front,
 * handle carries them out, and send queues the results until a caller drains them by key. Each
 * shared group of fields has its own mutex, while the trees belong to the thread alone. Stopping
 * is final: the thread is not started again.
 */
#include "app/syntax/highlight_worker.hpp"

#include <pthread.h>
#include <spdlog/spdlog.h>
#include <tree_sitter/api.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "app/syntax/grammar_bundles.hpp"
#include "app/syntax/languages.hpp"
#include "app/syntax/queries.hpp"
#include "ui/app.hpp"

namespace quarn::app::syntax {

namespace {

// Applied in drain, not in buffer, so the buffer can pass it between two drains.
constexpr std::size_t kUnmatchedLimit = 64;
// What one document may cost the worker: past these it is shown plain. The worker serves every
// document in turn, so one hostile file must not hold the others up for long.
constexpr std::size_t kWorkerTextLimit = std::size_t{16} << 20;
// Counted per attempt: an edit whose reparse fails gets a fresh budget for the full parse, so it
// can take about 1500 + 1500 = 3000 ms.
constexpr std::chrono::milliseconds kParseBudget{1500};
constexpr std::chrono::milliseconds kWindowBudget{300};

// A window given here is answered right after the parse, without the staleness check that a
// WindowJob goes through.
struct ParseJob {
    std::string path;
    text::FileDocument text;
    std::optional<WindowRequest> window;
    std::optional<std::string> download_language;  // DownloadAndParse, queued by the worker itself
};
struct EditJob {
    std::string path;
    text::FileDocument text;
    std::vector<TSInputEdit> edits;
};
struct WindowJob {
    WindowRequest request;
};
struct AdoptJob {
    std::shared_ptr<SyntaxHighlighter> highlighter;
    std::shared_ptr<text::FileDocument> document;
};
// run default-constructs a Job before filling it, so the first alternative of the variant must
// stay default-constructible.
struct Job {
    HighlightKey key;
    std::variant<ParseJob, EditJob, WindowJob, AdoptJob> body;
};

// The tree and the text it was parsed from. They are replaced together, since windows are computed
// from both.
struct Entry {
    SyntaxHighlighter highlighter;
    text::FileDocument document;
};

std::string key_text(const HighlightKey& k) {
    return fmt::format("{}:{}", k.session_id.short_string(), k.file_name);
}

class Worker {
public:
    static Worker& get() {
        static Worker worker;
        return worker;
    }

    // The lock covers both the thread's start and the queueing, so a new thread cannot look at
    // jobs_ before the job is in it.
    void push(Job job) {
        {
            std::lock_guard lock(jobs_mutex_);
            ensure_started();
            coalesce(std::move(job));
        }
        jobs_cv_.notify_one();
    }

    // Without a request the key's record is erased, which makes a window job still queued for it
    // stale. Callers do this on each change of text, so colours are not computed for a window that
    // was asked for against older text.
    void set_latest(const HighlightKey& key, std::optional<WindowRequest> request) {
        std::lock_guard lock(latest_mutex_);
        if (request) {
            latest_[key] = *request;
        } else {
            latest_.erase(key);
        }
    }

    // Takes the results of the given keys, both new ones and ones set aside earlier. The rest move
    // to buffer_, where they wait for a drain that names their key. This is the one place that
    // holds both mutexes, results before buffer; other code that needs both must keep that order.
    std::vector<HighlightResult> drain(std::span<const HighlightKey> keys) {
        const auto wanted = [&](const HighlightResult& r) {
            return std::find(keys.begin(), keys.end(), r.key) != keys.end();
        };
        std::lock_guard results_lock(results_mutex_);
        std::lock_guard buffer_lock(buffer_mutex_);
        std::vector<HighlightResult> out;
        for (auto& r : results_) {
            if (wanted(r)) {
                out.push_back(std::move(r));
            } else {
                buffer_.push_back(std::move(r));
            }
        }
        results_.clear();
        for (auto it = buffer_.begin(); it != buffer_.end();) {
            if (wanted(*it)) {
                out.push_back(std::move(*it));
                it = buffer_.erase(it);
            } else {
                ++it;
            }
        }
        // Drops the oldest first: with 70 left over, the first 6 go.
        while (buffer_.size() > kUnmatchedLimit)
            buffer_.pop_front();
        return out;
    }

    // Takes back results that a caller drained but could not use; a later drain for their keys
    // gives them out again.
    void buffer(std::vector<HighlightResult> results) {
        if (results.empty()) return;
        spdlog::debug("[syntax] buffer_highlight_results: buffering {} unmatched result(s)", results.size());
        std::lock_guard lock(buffer_mutex_);
        for (auto& r : results)
            buffer_.push_back(std::move(r));
    }

    bool known_good(std::string_view language) {
        std::lock_guard lock(known_mutex_);
        return known_.contains(std::string(language));
    }
    void record_known_good(std::string_view language) {
        std::lock_guard lock(known_mutex_);
        known_.insert(std::string(language));
    }

    // Drops the queued jobs and waits for the one in progress. A second call, such as the
    // destructor's after shutdown, finds nothing to join.
    void stop() {
        {
            std::lock_guard lock(jobs_mutex_);
            stopping_ = true;
            jobs_.clear();
        }
        jobs_cv_.notify_all();
        // Joined without jobs_mutex_, which the thread needs to see stopping_; holding it here
        // would deadlock.
        if (thread_.joinable()) thread_.join();
    }

    // Takes effect between jobs: the one in progress finishes, and new ones still queue and merge.
    // A paused worker can be stopped, because the wait in run also ends on stopping_.
    void pause(bool paused) {
        {
            std::lock_guard lock(jobs_mutex_);
            paused_ = paused;
        }
        jobs_cv_.notify_all();
    }

    std::size_t queued() {
        std::lock_guard lock(jobs_mutex_);
        return jobs_.size();
    }

    // The logger outlives the worker, whose thread logs until it is joined.
    Worker() { spdlog::default_logger_raw(); }
    ~Worker() { stop(); }

private:
    // Called with jobs_mutex_ held, which keeps two pushes from starting two threads.
    void ensure_started() {
        if (started_ || stopping_) return;
        started_ = true;
        thread_ = std::thread([this] { run(); });
        pthread_setname_np(thread_.native_handle(), "quarn-highlight");
    }

    // Called with jobs_mutex_ held.
    void coalesce(Job job) {
        const auto same_key = [&](const Job& j) { return j.key == job.key; };
        if (std::holds_alternative<WindowJob>(job.body)) {
            // Only the newest window request of a key is ever answered.
            std::erase_if(jobs_, [&](const Job& j) {
                return same_key(j) && std::holds_alternative<WindowJob>(j.body);
            });
            jobs_.push_back(std::move(job));
            return;
        }
        if (auto* edit = std::get_if<EditJob>(&job.body)) {
            // Searches from the back for the key's newest job that carries text; window jobs are
            // passed over, because the caller has already made them stale.
            for (auto it = jobs_.rbegin(); it != jobs_.rend(); ++it) {
                if (!same_key(*it) || std::holds_alternative<WindowJob>(it->body)) continue;
                if (auto* queued_parse = std::get_if<ParseJob>(&it->body)) {
                    // A full parse needs no edits, so the new text is enough. The queued job keeps
                    // its window and its download_language, so a parse waiting for its grammar
                    // also picks up the latest text.
                    queued_parse->text = std::move(edit->text);
                    queued_parse->path = std::move(edit->path);
                    return;
                }
                if (auto* queued_edit = std::get_if<EditJob>(&it->body)) {
                    queued_edit->text = std::move(edit->text);
                    queued_edit->path = std::move(edit->path);
                    // The edits are appended in order, as each one builds on the text the one
                    // before left. Queued edits a, b followed by c become a, b, c with the text
                    // after c, and cost one reparse.
                    queued_edit->edits.insert(queued_edit->edits.end(), edit->edits.begin(),
                                              edit->edits.end());
                    return;
                }
                break;  // an Adopt: the edit applies to its tree
            }
            jobs_.push_back(std::move(job));
            return;
        }
        // Parse and Adopt replace whatever text the key has queued.
        std::erase_if(
            jobs_, [&](const Job& j) { return same_key(j) && !std::holds_alternative<WindowJob>(j.body); });
        // Window jobs of the key may stay in the queue; with their record in latest_ cleared,
        // handle drops them.
        jobs_.push_back(std::move(job));
    }

    void run() {
        while (true) {
            Job job;
            {
                std::unique_lock lock(jobs_mutex_);
                // stopping_ is tested first, so a stop gets through even when the worker is paused
                // or has no jobs.
                jobs_cv_.wait(lock, [&] { return stopping_ || (!paused_ && !jobs_.empty()); });
                if (stopping_) return;
                // Moved out so that the lock is free during the work, and callers can go on
                // queueing while a parse or download runs.
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            if (handle(std::move(job))) ui::awake();
        }
    }

    // The version is that of the window request being answered; results of a parse, edit or adopt
    // carry 0.
    void send(const HighlightKey& key, HighlightResultData data, std::uint64_t version = 0) {
        {
            std::lock_guard lock(results_mutex_);
            results_.push_back(HighlightResult{key, std::move(data), version});
        }
        // Raised after the result is queued. With the acquire load in sent(), a reader that sees
        // the new count also finds the result queued, unless it has been drained already.
        sent_.fetch_add(1, std::memory_order_release);
    }

public:
    // Counts the results sent since the start; draining does not lower it.
    std::uint64_t sent() const { return sent_.load(std::memory_order_acquire); }

private:
    // Sends one result whatever happens, either the lines or Unavailable, with the request's
    // version so that the caller can match it.
    void send_window(const HighlightKey& key, const Entry& entry, const WindowRequest& w) {
        auto lines = entry.highlighter.highlight_window_within(entry.document, w.first, w.end,
                                                               deadline_in(kWindowBudget));
        if (!lines) {
            // Erases the key's entry, so the entry reference, and the caller's iterator to it,
            // must not be used after this.
            give_up(key, "its colours");
            send(key, Unavailable{}, w.version);
            return;
        }
        send(key, HighlightWindow{w.first, w.end, std::move(*lines)}, w.version);
    }

    // The key's document passed a budget: it stays plain, and its edits cost nothing, until it is
    // opened again.
    void give_up(const HighlightKey& key, std::string_view what) {
        spdlog::warn("[syntax] worker: '{}' passed the budget of {}; shown plain", key.file_name, what);
        // From here handle answers the key's edits with Unavailable at once. A successful full
        // parse or an adopted tree lifts the mark.
        over_budget_.insert(key);
        entries_.erase(key);
    }

    // A full parse into the key's entry; sends Parsed or Unavailable.
    bool full_parse(const HighlightKey& key, const std::string& path, text::FileDocument text) {
        // Checked before any parsing. The limit is 16 × 1,048,576 = 16,777,216 bytes, and a text
        // of exactly that size is still parsed.
        if (text.size() > kWorkerTextLimit) {
            give_up(key, "its size");
            send(key, Unavailable{});
            return false;
        }
        const Deadline deadline = deadline_in(kParseBudget);
        auto highlighter = SyntaxHighlighter::create(path, text, deadline);
        if (!highlighter) {
            // create gives no reason for failing, so the clock decides. Past the deadline the
            // document is marked over budget; before it the key stays unmarked, and its next edit
            // tries again.
            if (std::chrono::steady_clock::now() >= *deadline) {
                give_up(key, "its parse");
            } else {
                spdlog::warn("[syntax] do_parse: SyntaxHighlighter::new returned None for '{}'", path);
            }
            send(key, Unavailable{});
            return false;
        }
        spdlog::info("[syntax] worker: parsed '{}' ({} bytes)", path, text.size());
        over_budget_.erase(key);
        // Moves the text away, so the size had to be logged first.
        entries_.insert_or_assign(key, Entry{std::move(*highlighter), std::move(text)});
        send(key, Parsed{});
        return true;
    }

    // Gives whether the UI is to be woken. It is false just for a stale window job, which sends
    // nothing; failures send Unavailable and give true.
    bool handle(Job job) {
        const HighlightKey& key = job.key;
        if (auto* parse = std::get_if<ParseJob>(&job.body)) {
            if (parse->download_language) return download_and_parse(key, *parse);
            // The same text is already parsed, so its tree is kept and the window answered from
            // it. A key over its budget has no entry, so opening it again does lead to a new
            // parse.
            if (const auto it = entries_.find(key);
                it != entries_.end() && it->second.document.rope().same_text(parse->text.rope())) {
                send(key, Parsed{});
                if (parse->window) send_window(key, it->second, *parse->window);
                return true;
            }
            const auto language = detect_language_for_document(parse->path, parse->text);
            if (!language) {
                send(key, Unavailable{});
                return true;
            }
            if (GrammarBundles::instance().is_downloaded(bundle_name(*language))) {
                if (full_parse(key, parse->path, std::move(parse->text))) {
                    record_known_good(*language);
                    if (parse->window) send_window(key, entries_.at(key), *parse->window);
                }
                return true;
            }
            spdlog::info("[syntax] worker: parser not cached, sending ParserPending + DownloadAndParse");
            // Sent before the download starts, so the caller can show that the grammar is on its
            // way. It must also come before the job is moved below, as key refers into it.
            send(key, ParserPending{});
            parse->download_language = std::string(*language);
            {
                std::lock_guard lock(jobs_mutex_);
                // Goes to the back because the download blocks this thread: with jobs for B and C
                // waiting, they are served before A's download. No notify is needed, since this
                // same thread looks at the queue next.
                jobs_.push_back(std::move(job));
            }
            return true;
        }
        if (auto* edit = std::get_if<EditJob>(&job.body)) {
            if (over_budget_.contains(key)) {
                send(key, Unavailable{});
                return true;
            }
            if (const auto it = entries_.find(key); it != entries_.end()) {
                Entry& entry = it->second;
                // Reparses from the kept tree. The text is stored only on success, which keeps it
                // in step with the tree; otherwise the edit goes on to a full parse below, as it
                // does for a key without an entry.
                if (entry.highlighter.reparse_after_edits(edit->edits, edit->text,
                                                          deadline_in(kParseBudget))) {
                    entry.document = std::move(edit->text);
                    send(key, Parsed{});
                    return true;
                }
            }
            full_parse(key, edit->path, std::move(edit->text));
            return true;
        }
        if (auto* window = std::get_if<WindowJob>(&job.body)) {
            {
                std::lock_guard lock(latest_mutex_);
                const auto it = latest_.find(key);
                // coalesce removes older requests that are still queued; this catches one already
                // taken when a newer request or a change of text came in.
                if (it == latest_.end() || it->second != window->request) return false;  // stale
            }
            if (const auto it = entries_.find(key); it != entries_.end()) {
                send_window(key, it->second, window->request);
            } else {
                spdlog::warn("[syntax] worker: HighlightWindow but no cached entry for key={}",
                             key_text(key));
                send(key, Unavailable{}, window->request.version);
            }
            std::lock_guard lock(latest_mutex_);
            // The lock was free while the lines were computed, so a newer request may have been
            // recorded. Erasing that one would make its queued job look stale and leave it
            // unanswered.
            if (const auto it = latest_.find(key); it != latest_.end() && it->second == window->request) {
                latest_.erase(it);
            }
            return true;
        }
        // The tree comes ready-made, so neither the size limit nor the parse budget is applied.
        // The pointed-to objects are moved from and must not be used by anyone else.
        auto& adopt = std::get<AdoptJob>(job.body);
        over_budget_.erase(key);
        entries_.insert_or_assign(key, Entry{std::move(*adopt.highlighter), std::move(*adopt.document)});
        send(key, Parsed{});
        return true;
    }

    // Runs the job that handle put back in the queue. The download blocks the worker, so the jobs
    // of other documents wait until it ends or is cancelled.
    bool download_and_parse(const HighlightKey& key, ParseJob& job) {
        const std::string language = *job.download_language;
        spdlog::info("[syntax] worker: DownloadAndParse lang='{}' file='{}'", language, job.path);
        auto& bundles = GrammarBundles::instance();
        const std::string name(bundle_name(language));
        // A bundle that arrived in the meantime, say from the start-up download, gives a count of
        // 0, which is a success and goes on to the parse.
        auto fetched = bundles.download({name});
        if (!fetched) {
            spdlog::warn("[syntax] worker: parser download failed for '{}': {}", language, fetched.error());
            send(key, Unavailable{});
            return true;
        }
        spdlog::info("[syntax] worker: downloaded {} parser(s) for '{}'", *fetched, language);
        // Having the files is not enough: the highlights query must load too, or the document is
        // reported Unavailable.
        if (bundles.is_downloaded(name) && load_highlights_query(language)) {
            if (full_parse(key, job.path, std::move(job.text))) {
                record_known_good(language);
                if (job.window) {
                    if (const auto it = entries_.find(key); it != entries_.end())
                        send_window(key, it->second, *job.window);
                }
            }
            return true;
        }
        spdlog::warn("[syntax] worker: ensure_parser_available failed for '{}'", language);
        send(key, Unavailable{});
        return true;
    }

    // Guards jobs_ and the three flags below.
    std::mutex jobs_mutex_;
    std::condition_variable jobs_cv_;
    std::deque<Job> jobs_;
    bool started_ = false;
    bool stopping_ = false;
    bool paused_ = false;
    std::thread thread_;

    // Guards latest_, the newest unanswered window request of each key.
    std::mutex latest_mutex_;
    std::map<HighlightKey, WindowRequest> latest_;
    std::mutex known_mutex_;
    std::set<std::string> known_;
    std::mutex results_mutex_;
    std::deque<HighlightResult> results_;
    // Guards buffer_, the results that were drained or handed back without a taker.
    std::mutex buffer_mutex_;
    std::deque<HighlightResult> buffer_;

    std::atomic<std::uint64_t> sent_{0};

    std::map<HighlightKey, Entry> entries_;  // worker thread only
    std::set<HighlightKey> over_budget_;     // worker thread only
};

// tree-sitter positions are 32-bit, so a row or column has to be below 2^32 to survive the cast.
TSPoint to_ts(text::TextPoint p) {
    return TSPoint{static_cast<std::uint32_t>(p.row), static_cast<std::uint32_t>(p.column)};
}

}  // namespace

void request_parse(const HighlightKey& key, std::string path, std::string_view text) {
    request_parse(key, std::move(path), text::FileDocument(text));
}

void request_parse(const HighlightKey& key, std::string path, text::FileDocument text) {
    Worker::get().set_latest(key, std::nullopt);
    Worker::get().push(Job{key, ParseJob{std::move(path), std::move(text), std::nullopt, std::nullopt}});
}

void request_parse_with_initial_window(const HighlightKey& key, std::string path, std::string_view text,
                                       WindowRequest window) {
    request_parse_with_initial_window(key, std::move(path), text::FileDocument(text), window);
}

// The window travels inside the job and is not recorded in latest_, so a later window request does
// not cancel it and both are answered.
void request_parse_with_initial_window(const HighlightKey& key, std::string path, text::FileDocument text,
                                       WindowRequest window) {
    Worker::get().set_latest(key, std::nullopt);
    Worker::get().push(Job{key, ParseJob{std::move(path), std::move(text), window, std::nullopt}});
}

// The text is the document after all the records, which must come oldest first; when the edit
// succeeds it becomes the text the next edit builds on.
void request_edit(const HighlightKey& key, std::string path, text::FileDocument text,
                  std::span<const text::EditRecord> records) {
    std::vector<TSInputEdit> edits;
    edits.reserve(records.size());
    for (const text::EditRecord& e : records)
        edits.push_back(TSInputEdit{static_cast<std::uint32_t>(e.start_byte),
                                    static_cast<std::uint32_t>(e.old_end_byte),
                                    static_cast<std::uint32_t>(e.new_end_byte), to_ts(e.start_point),
                                    to_ts(e.old_end_point), to_ts(e.new_end_point)});
    Worker::get().set_latest(key, std::nullopt);
    Worker::get().push(Job{key, EditJob{std::move(path), std::move(text), std::move(edits)}});
}

// The document must be the very text the highlighter was parsed from, as later windows and edits
// rely on the pair.
void adopt_parsed(const HighlightKey& key, SyntaxHighlighter highlighter, text::FileDocument document) {
    Worker::get().set_latest(key, std::nullopt);
    Worker::get().push(Job{key, AdoptJob{std::make_shared<SyntaxHighlighter>(std::move(highlighter)),
                                         std::make_shared<text::FileDocument>(std::move(document))}});
}

void request_highlight_window(const HighlightKey& key, std::size_t first, std::size_t end,
                              std::uint64_t version) {
    const WindowRequest request{version, first, end};
    // Recorded before the push. The other way round, the worker could take the job before its
    // record exists and drop it as stale.
    Worker::get().set_latest(key, request);
    Worker::get().push(Job{key, WindowJob{request}});
}

std::vector<HighlightResult> drain_highlight_results_for(std::span<const HighlightKey> keys) {
    return Worker::get().drain(keys);
}

void buffer_highlight_results(std::vector<HighlightResult> results) {
    Worker::get().buffer(std::move(results));
}

std::uint64_t highlight_results_sent() {
    return Worker::get().sent();
}

bool is_known_good_language(std::string_view language) {
    return Worker::get().known_good(language);
}

void record_known_good_language(std::string_view language) {
    Worker::get().record_known_good(language);
}

void shutdown_highlight_worker() {
    Worker::get().stop();
}

void pause_highlight_worker(bool paused) {
    Worker::get().pause(paused);
}

// Leaves out the job in progress, which has already been taken off the queue.
std::size_t queued_highlight_jobs() {
    return Worker::get().queued();
}

}  // namespace quarn::app::syntax
