#pragma once
// Message layouts remember the text measurements of their thread (a bounded table per thread), so that
// wrapping does not measure the same characters and words again and again.

namespace quarn::app::ui::chat {

// Layouts made on the calling thread measure afresh each time instead of remembering what they measured.
// The layout worker works so: a memory there slowed the frames of a scrolled view on a busy machine
// (bench/app/chat_view_bench), while the UI thread's memory is what makes opening a conversation fast.
void measure_without_memory_on_this_thread();

}  // namespace quarn::app::ui::chat
