/*
 * Splits diff rows into visual lines on one background thread. A view takes an id, announces its
 * generation with set_current(), then sends a job with a copy of the row texts; run() lays it out,
 * stores the result and wakes the UI, and the view collects it with take_result(). Work whose
 * generation is no longer the view's current one is dropped at several points. The generation
 * table, the job queue and the results each have their own mutex, and no two are held together.
 */
#include "app/ui/git/diff_view/wrap_worker.hpp"

#include <pthread.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "ui/app.hpp"

namespace quarn::app::ui::git::diff_view {

// Returns a byte offset, but counts characters: UTF-8 continuation bytes are skipped, so the cut
// never falls inside a character. If the limit were 3, "aébc" would be cut at byte 4, before the
// c.
std::size_t wrap_cut_length(std::string_view text) {
    std::size_t chars = 0;
    for (std::size_t b = 0; b < text.size(); ++b) {
        if ((static_cast<unsigned char>(text[b]) & 0xC0) == 0x80) continue;
        if (chars++ == kWrapCharLimit) return b;
    }
    return text.size();
}

WrapTexts::WrapTexts(std::initializer_list<std::optional<std::string_view>> texts) {
    for (const std::optional<std::string_view>& text : texts)
        push_back(text);
}

void WrapTexts::reserve(std::size_t rows, std::size_t bytes) {
    spans_.reserve(rows);
    bytes_.reserve(bytes);
}

void WrapTexts::push_back(std::optional<std::string_view> text) {
    if (!text) {
        // An absent row is marked apart from an empty one. Pushing "ab", nothing and "" stores the
        // spans (0, 2), (kAbsent, kAbsent) and (2, 2).
        spans_.emplace_back(kAbsent, kAbsent);
        return;
    }
    const std::size_t start = bytes_.size();
    bytes_.append(text->substr(0, wrap_cut_length(*text)));
    // Offsets are stored instead of views because appending may move the shared buffer.
    spans_.emplace_back(start, bytes_.size());
}

std::optional<std::string_view> WrapTexts::operator[](std::size_t row) const {
    const auto [start, end] = spans_[row];
    if (start == kAbsent) return std::nullopt;
    // The view points into the shared buffer, so it must not be used after a later push_back().
    return std::string_view(bytes_).substr(start, end - start);
}

std::optional<std::vector<VisualLine>> compute_wrap_layout(
    const WrapLayoutJob& job, const quarn::ui::DrawContext& measure,
    const std::function<bool(std::size_t)>& still_wanted) {
    // Starts with no known widths; the other overload lets the caller keep them between layouts.
    widgets::CharWidthMap widths;
    return compute_wrap_layout(job, measure, still_wanted, widths);
}

std::optional<std::vector<VisualLine>> compute_wrap_layout(
    const WrapLayoutJob& job, const quarn::ui::DrawContext& measure,
    const std::function<bool(std::size_t)>& still_wanted, widgets::CharWidthMap& widths) {
    std::vector<VisualLine> lines;
    lines.reserve(job.texts.size());
    const auto width = static_cast<float>(job.width);
    for (std::size_t row = 0; row < job.texts.size(); ++row) {
        // Checked at row 0 and then once every kStaleCheckRows rows, because each check may take a
        // lock. Nullopt means abandoned, whereas a job without rows gives an empty list.
        if (row % kStaleCheckRows == 0 && !still_wanted(row)) return std::nullopt;
        const std::optional<std::string_view> cut = job.texts[row];
        if (!cut) {
            // An absent row still takes one line, as an empty text does, so each row appears in
            // the result.
            lines.push_back({row, 0, 0});
            continue;
        }
        std::size_t start = 0;
        for (std::size_t b :
             widgets::calc_measured_wrap_breakpoints(*cut, width, job.tab_width, measure, widths)) {
            // Skips breaks that would make an empty or backward piece. For a text of 10 bytes,
            // breaks at 4, 4, 8 and 10 give 0–4, 4–8 and, from the line after the loop, 8–10.
            if (b <= start || b >= cut->size()) continue;
            lines.push_back({row, start, b});
            start = b;
        }
        lines.push_back({row, start, cut->size()});
    }
    if (!still_wanted(job.texts.size())) return std::nullopt;
    return lines;
}

WrapLayoutWorker& WrapLayoutWorker::instance() {
    static WrapLayoutWorker worker;
    return worker;
}

WrapLayoutWorker::WrapLayoutWorker() {
    // The logger outlives the worker, whose thread may log until it is joined.
    spdlog::default_logger_raw();
    try {
        // Started in the constructor body, when the members that run() uses already exist.
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        spdlog::critical("[git] failed to spawn diff-wrap-layout worker");
        // Without the thread, queued jobs would wait forever, so a failed start ends the process.
        std::abort();
    }
    pthread_setname_np(thread_.native_handle(), "quarn-diffwrap");
}

WrapLayoutWorker::~WrapLayoutWorker() {
    {
        std::lock_guard lock(job_mutex_);
        // Set under the queue's mutex, so the worker can't miss it between testing its wait
        // condition and going to sleep. A layout in progress sees it at its next check, which
        // keeps the join short.
        stopping_ = true;
        jobs_.clear();
    }
    job_ready_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::uint64_t WrapLayoutWorker::new_view_id() {
    std::lock_guard lock(table_mutex_);
    return next_view_id_++;
}

void WrapLayoutWorker::set_current(std::uint64_t view_id, std::uint64_t generation) {
    std::lock_guard lock(table_mutex_);
    // Makes work of other generations of this view stale. Call it before send(), or the worker may
    // find the new job not current and drop it.
    current_[view_id] = generation;
}

void WrapLayoutWorker::forget(std::uint64_t view_id) {
    {
        std::lock_guard lock(table_mutex_);
        // Goes first, so a layout already running for this view stops at its next check.
        current_.erase(view_id);
    }
    {
        std::lock_guard lock(job_mutex_);
        std::erase_if(jobs_, [&](const WrapLayoutJob& j) { return j.view_id == view_id; });
    }
    std::lock_guard lock(result_mutex_);
    std::erase_if(results_, [&](const WorkerResult& r) { return r.view_id == view_id; });
}

bool WrapLayoutWorker::is_current(std::uint64_t view_id, std::uint64_t generation) const {
    std::lock_guard lock(table_mutex_);
    auto it = current_.find(view_id);
    return it != current_.end() && it->second == generation;
}

void WrapLayoutWorker::send(WrapLayoutJob job) {
    {
        std::lock_guard lock(job_mutex_);
        // A view wants only its newest layout: an older job still queued is stale and would hold a copy
        // of every row's text.
        std::erase_if(jobs_, [&](const WrapLayoutJob& j) { return j.view_id == job.view_id; });
        // Queued at the back, so other views keep their turn.
        jobs_.push_back(std::move(job));
    }
    job_ready_.notify_one();
}

std::optional<WorkerResult> WrapLayoutWorker::take_result(std::uint64_t view_id, std::uint64_t generation) {
    std::optional<WorkerResult> found;
    std::lock_guard lock(result_mutex_);
    std::erase_if(results_, [&](WorkerResult& r) {
        if (r.view_id != view_id) return false;
        // Results of this view with another generation are discarded as well, so asking with an
        // outdated number loses the newer result.
        if (r.generation == generation) found = std::move(r);
        return true;
    });
    return found;
}

void WrapLayoutWorker::set_result_hook(std::function<void()> hook) {
    std::lock_guard lock(result_mutex_);
    result_hook_ = std::move(hook);
}

void WrapLayoutWorker::run() {
    while (true) {
        WrapLayoutJob job;
        {
            std::unique_lock lock(job_mutex_);
            job_ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            if (stopping_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        auto wanted = [&](std::size_t) { return !stopping_ && is_current(job.view_id, job.generation); };
        if (!is_current(job.view_id, job.generation)) continue;
        quarn::ui::DrawContext measure = quarn::ui::DrawContext::new_measuring();
        measure.set_font(job.font_family.empty()
                             ? quarn::ui::FontFamily{}
                             : quarn::ui::FontFamily{quarn::ui::intern_font_family(job.font_family)},
                         static_cast<float>(std::max(job.font_size, 1)), false);
        std::pair<std::string, std::int32_t> font{job.font_family, job.font_size};
        // Measured widths hold for one font only. They are reused while family and size stay the
        // same; going from size 12 to 13 clears them.
        if (font != widths_font_) {
            widths_.clear();
            widths_font_ = std::move(font);
        }
        std::optional<std::vector<VisualLine>> lines = compute_wrap_layout(job, measure, wanted, widths_);
        if (!lines || !is_current(job.view_id, job.generation)) continue;
        std::function<void()> hook;
        {
            std::lock_guard lock(result_mutex_);
            results_.push_back({job.view_id, job.generation,
                                std::make_shared<const std::vector<VisualLine>>(std::move(*lines)),
                                job.width});
            // Copied under the lock but called after it is released, so the hook can call
            // take_result() without deadlock. It runs on the worker thread.
            hook = result_hook_;
        }
        // Comes after the result is stored, so the woken UI can find it.
        quarn::ui::awake();
        if (hook) hook();
    }
}

}  // namespace quarn::app::ui::git::diff_view
