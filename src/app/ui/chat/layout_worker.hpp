#pragma once
// Message layouts off the UI thread. One worker thread per process ("chat-layout") serves every
// conversation view. A view registers for an id and unregisters when it goes away: the jobs still
// queued and the results not yet taken for an unregistered view are dropped, so a closed panel leaves
// nothing behind. The UI thread validates each result (generation, width, index, message id) before
// it uses it.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "app/ui/chat/conversation_message.hpp"

namespace quarn::app::ui::chat {

struct LayoutJob {
    std::string font;
    ConversationMessage message;
    std::uint64_t view_id = 0;
    std::uint64_t generation = 0;
    std::size_t index = 0;
    std::uint32_t width = 0;
    // The message came without its blocks (ConversationMessage::without_blocks): the worker parses them.
    bool parse_blocks = false;
};

struct LayoutResult {
    std::string message_id;
    MessageRender render;
    std::uint64_t view_id = 0;
    std::uint64_t generation = 0;
    std::size_t index = 0;
    std::uint32_t width = 0;
};

class LayoutWorker {
public:
    // The process's worker; its thread starts on first use.
    static LayoutWorker& instance();

    // A new view id (from 1) that the worker accepts jobs for until it is unregistered.
    std::uint64_t register_view();
    void unregister_view(std::uint64_t view_id);

    // Queues a job; false (and dropped) when its view is not registered.
    bool send(LayoutJob job);
    // Queues the jobs in order under one lock and one wake-up; those of unregistered views are dropped.
    void send_all(std::vector<LayoutJob> jobs);
    // Drops the view's queued jobs of another generation or with an index outside [first, end), so
    // the queue holds only what is on screen or near it. Returns the indices of the dropped jobs of
    // `generation`: their slots have to be asked for again.
    std::vector<std::size_t> retain(std::uint64_t view_id, std::uint64_t generation, std::size_t first,
                                    std::size_t end);
    // Takes every finished result of the view, in the order they finished.
    std::vector<LayoutResult> take_results(std::uint64_t view_id);

    // Jobs queued, in progress and results not taken, over all views.
    std::size_t pending_count() const;

    // Called on the worker thread after each result is queued (besides waking the main loop).
    void set_result_hook(std::function<void()> hook);

    ~LayoutWorker();
    LayoutWorker(const LayoutWorker&) = delete;
    LayoutWorker& operator=(const LayoutWorker&) = delete;

private:
    LayoutWorker();
    void run();

    mutable std::mutex mutex_;
    std::condition_variable job_ready_;
    std::unordered_set<std::uint64_t> views_;
    std::uint64_t next_view_id_ = 1;
    std::deque<LayoutJob> jobs_;
    std::size_t in_progress_ = 0;
    std::vector<LayoutResult> results_;
    std::function<void()> result_hook_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace quarn::app::ui::chat
