#pragma once
// Soft-wrapping of diff rows off the UI thread. One worker thread per process ("quarn-diffwrap") serves
// every diff view; a view names the generation of layout it wants in the worker's table, and a job
// whose generation is no longer wanted stops within 64 rows and sends nothing.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/widgets/text/text_wrap.hpp"
#include "ui/draw_context.hpp"

namespace quarn::app::ui::git::diff_view {

// One line on screen: a byte range of a row's displayed text.
struct VisualLine {
    std::size_t row = 0;
    std::size_t start = 0;
    std::size_t end = 0;
    friend bool operator==(const VisualLine&, const VisualLine&) = default;
};
using VisualLines = std::shared_ptr<const std::vector<VisualLine>>;

// Only this many characters of a row take part in wrapping (and are painted).
inline constexpr std::size_t kWrapCharLimit = 500;
// A job asks whether it is still wanted before its first row and before every this many rows.
inline constexpr std::size_t kStaleCheckRows = 64;

// The byte length of the first kWrapCharLimit characters of `text`.
std::size_t wrap_cut_length(std::string_view text);

// The rows' displayed texts, each cut to the characters that take part in wrapping, in one buffer: a
// job copies the view's rows with a few allocations rather than one for each row.
class WrapTexts {
public:
    WrapTexts() = default;
    WrapTexts(std::initializer_list<std::optional<std::string_view>> texts);
    void reserve(std::size_t rows, std::size_t bytes);
    // A row; none stands for a row without text on the shown side.
    void push_back(std::optional<std::string_view> text);
    std::size_t size() const { return spans_.size(); }
    std::optional<std::string_view> operator[](std::size_t row) const;

private:
    static constexpr std::size_t kAbsent = static_cast<std::size_t>(-1);
    std::string bytes_;
    std::vector<std::pair<std::size_t, std::size_t>> spans_;  // [start, end) in bytes_, or kAbsent
};

struct WrapLayoutJob {
    std::uint64_t view_id = 0;
    std::uint64_t generation = 0;
    WrapTexts texts;  // each row's displayed text
    std::string font_family;
    std::int32_t font_size = 12;
    std::uint32_t tab_width = 4;
    std::uint32_t width = 0;
};

struct WorkerResult {
    std::uint64_t view_id = 0;
    std::uint64_t generation = 0;
    VisualLines lines;
    std::uint32_t width = 0;
};

// The visual lines of a job's rows measured with `measure` (which carries the job's font). `still_wanted`
// is asked with the index of the next row before the first and every kStaleCheckRows-th row, and after
// the last; none once it says no.
std::optional<std::vector<VisualLine>> compute_wrap_layout(
    const WrapLayoutJob& job, const quarn::ui::DrawContext& measure,
    const std::function<bool(std::size_t)>& still_wanted);
// The same with character widths remembered in `widths`, which must hold only the job's font.
std::optional<std::vector<VisualLine>> compute_wrap_layout(
    const WrapLayoutJob& job, const quarn::ui::DrawContext& measure,
    const std::function<bool(std::size_t)>& still_wanted, widgets::CharWidthMap& widths);

class WrapLayoutWorker {
public:
    // The process's worker; its thread starts on first use.
    static WrapLayoutWorker& instance();

    std::uint64_t new_view_id();
    // The generation `view_id` wants from now on; jobs for any other generation turn stale.
    void set_current(std::uint64_t view_id, std::uint64_t generation);
    // The view is gone: its queued jobs and unclaimed results are dropped.
    void forget(std::uint64_t view_id);
    bool is_current(std::uint64_t view_id, std::uint64_t generation) const;

    // Queues a job in place of any job still queued for the same view.
    void send(WrapLayoutJob job);
    // Takes every arrived result for `view_id` and returns the one of `generation`; the others are
    // dropped.
    std::optional<WorkerResult> take_result(std::uint64_t view_id, std::uint64_t generation);

    // Called on the worker thread after each result is queued (besides waking the main loop).
    void set_result_hook(std::function<void()> hook);

    ~WrapLayoutWorker();
    WrapLayoutWorker(const WrapLayoutWorker&) = delete;
    WrapLayoutWorker& operator=(const WrapLayoutWorker&) = delete;

private:
    WrapLayoutWorker();
    void run();

    mutable std::mutex table_mutex_;
    std::unordered_map<std::uint64_t, std::uint64_t> current_;
    std::uint64_t next_view_id_ = 1;

    std::mutex job_mutex_;
    std::condition_variable job_ready_;
    std::deque<WrapLayoutJob> jobs_;
    std::atomic<bool> stopping_{false};

    // The worker thread's character widths, kept while jobs come in the same font.
    widgets::CharWidthMap widths_;
    std::pair<std::string, std::int32_t> widths_font_;

    std::mutex result_mutex_;
    std::vector<WorkerResult> results_;
    std::function<void()> result_hook_;

    std::thread thread_;
};

}  // namespace quarn::app::ui::git::diff_view
