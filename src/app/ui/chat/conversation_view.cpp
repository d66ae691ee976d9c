/*
 * Lays out, scrolls and paints a conversation whose message layouts come from a cache, from a
 * worker thread or from the UI thread itself. Messages, slots and tree entries run parallel by
 * index: a slot is empty, pending or ready, and its height goes into the tree that gives item
 * positions, the visible range and the scroll limits. Whoever changes a slot must therefore update
 * its extent too. A new width or message list advances the generation, which makes results
 * requested earlier stale. Painting first takes finished results, then fills the slots on screen,
 * sends the surrounding band to the worker and draws last.
 */
#include "app/ui/chat/conversation_view.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>
#include <unordered_map>

#include "app/i18n/i18n.hpp"
#include "app/ui/chat/chat_icons.hpp"
#include "app/ui/chat/layout_worker.hpp"
#include "app/widgets/theme/draw_utils.hpp"
#include "ui/draw_context.hpp"
#include "ui/text_measurer.hpp"

namespace quarn::app::ui::chat {

namespace md = markdown;
using quarn::ui::DrawContext;
using quarn::ui::Rect;

namespace {

// Part of each item's extent in the tree, and again the margin above the first item. The tree does
// not know that margin, so a scroll offset loses kGap before it is looked up there.
constexpr std::int32_t kGap = 12;
// Stands in for the height of a message that has neither a layout nor an estimate yet.
constexpr std::int32_t kEmptyHeight = 96;
// Equals the header row that paint_item draws, which is all a folded thinking message shows.
constexpr std::int32_t kCollapsedHeight = 20;
constexpr std::int32_t kPrefetch = 1200;

// Skips 0 when the counter wraps: the largest value is followed by 1. This keeps 0 free for paint,
// which writes it into pending slots that belong to no generation.
std::uint64_t next_counter(std::uint64_t v) {
    return v + 1 == 0 ? 1 : v + 1;
}

// Rounds up so that a box built from the result is not narrower than the text: 41.2 becomes 42. It
// measures with the font currently set in ctx, so callers set that first.
std::int32_t ceil_width(DrawContext& ctx, std::string_view text) {
    return static_cast<std::int32_t>(std::ceil(ctx.measure_text(text).width));
}

// Finished layouts of the UI thread by what they depend on: the shown text, the sender's side, the
// width and the font. A conversation opened again, or a message whose text another one already had,
// takes its layout from here instead of laying it out anew. Bounded by entries and by text (a layout
// keeps a position for every character); it starts afresh when full or when the platform's measurer
// changes.
class RenderCache {
public:
    static constexpr std::size_t kMaxEntries = 1024;
    // Counted over whole keys, so the head bytes and the font name add to it as well as the text.
    static constexpr std::size_t kMaxTextBytes = std::size_t{1} << 20;

    // One cache shared by all views. It takes no lock, so every caller has to be on the same
    // thread.
    static RenderCache& instance() {
        static RenderCache cache;
        return cache;
    }

    // Returns null on a miss, and leaves the key it built in key_, where put_found expects it.
    std::shared_ptr<const MessageRender> find(const ConversationMessage& m, std::uint32_t width,
                                              std::string_view font) {
        check_measurer();
        make_key(m, width, font);
        const auto it = known_.find(key_);
        return it == known_.end() ? nullptr : it->second;
    }
    // For a layout that did not follow a find, such as one from the worker: key_ may then belong
    // to another message, so the key is built anew, with the width taken from the render itself.
    void put(const ConversationMessage& m, std::string_view font,
             std::shared_ptr<const MessageRender> render) {
        check_measurer();
        make_key(m, render->width, font);
        put_found(std::move(render));
    }
    // Keeps a layout under the key of the last `find`, made for the same message, width and font.
    void put_found(std::shared_ptr<const MessageRender> render) {
        // Checked before inserting, so a single key above the text limit is still stored, alone,
        // and the next insertion clears it. Slots hold their own shared pointers, so clearing
        // takes no layout away from a view.
        if (known_.size() >= kMaxEntries || text_bytes_ + key_.size() > kMaxTextBytes) clear();
        // Bytes are added only for a new key. Replacing an entry leaves the key's size counted
        // once, which keeps text_bytes_ equal to the sum of the stored keys.
        if (known_.insert_or_assign(key_, std::move(render)).second) text_bytes_ += key_.size();
    }

private:
    // Compares measurers by address. Holding a strong reference to the current one keeps its
    // address from being reused by a successor, which would otherwise pass for the same measurer
    // and leave old layouts in place.
    void check_measurer() {
        auto now = quarn::ui::text_measurer();
        if (now != measurer_) {
            clear();
            measurer_ = std::move(now);
        }
    }
    // The key is a head of fixed length, the font, a NUL and the text, so that no field can run
    // into the next. The side counts because a render's height differs by 4 px between user and
    // assistant. A message set to show a translation it does not have is keyed by its markdown but
    // still marked 't', so it does not share an entry with the original's layout.
    void make_key(const ConversationMessage& m, std::uint32_t width, std::string_view font) {
        const std::string& text = m.show_translation && m.translation ? *m.translation : m.markdown;
        char head[2 + sizeof width];
        head[0] = m.is_user() ? 'u' : 'a';
        head[1] = m.show_translation ? 't' : 'c';
        std::memcpy(head + 2, &width, sizeof width);
        key_.assign(head, sizeof head);
        key_.append(font);
        key_.push_back('\0');
        key_.append(text);
    }

    void clear() {
        known_.clear();
        text_bytes_ = 0;
    }

    std::shared_ptr<quarn::ui::TextMeasurer> measurer_;
    std::unordered_map<std::string, std::shared_ptr<const MessageRender>> known_;
    std::size_t text_bytes_ = 0;
    std::string key_;
};

}  // namespace

// Estimates a height after a width change by keeping the area constant: 300 px at width 480 become
// 450 at width 320. A width below 1 means there is no basis for scaling, and the height comes back
// unchanged.
std::int32_t rescale(std::int32_t height, std::int32_t from, std::int32_t to) {
    if (from < 1 || to < 1) return height;
    // Multiplying as double avoids an integer overflow for tall messages.
    const double scaled = std::round(static_cast<double>(from) * height / to);
    return std::max(static_cast<std::int32_t>(scaled), 20);
}

// The result is a view into the argument's text and lives no longer than it. Text of blanks alone
// gives an empty view.
std::string_view trim_blank(std::string_view s) {
    const auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

ChatColors ChatColors::from(const widgets::ThemeColors& t) {
    // Text on the pale accent background (badge, avatar initial) is the light accent in the dark table;
    // the light table's counterpart that reads on it is its strong accent, not the white on the accent.
    const quarn::ui::Color on_accent = t.is_dark ? t.text_on_accent : t.accent_strong;
    // The values are matched by position, so their order has to follow the order in which
    // ChatColors declares its fields.
    return ChatColors{t.bg_secondary,  t.bg_elevated, t.bg_sunken,      t.hover,      t.border,
                      t.border_strong, t.text,        t.text_secondary, t.text_muted, t.accent,
                      t.accent_subtle, on_accent,     t.accent_strong};
}

// The id from the worker labels this view's jobs and selects its results until the destructor
// gives it back. The menu's callback captures this, so the view must stay at one address while the
// menu exists.
ConversationView::ConversationView()
    : menu_(std::make_unique<widgets::ContextMenu>()), view_id_(LayoutWorker::instance().register_view()) {
    font = std::string(quarn::ui::ui_font());
    // The text captured at the right click is the one "copy_message" copies.
    menu_->set_selection_callback([this](const std::string& id) { show_context_menu(id, context_text_); });
    set_colors(widgets::ThemeColors::for_mode(ThemeModeConfig::Dark, WindowThemeConfig::Amber));
}

ConversationView::~ConversationView() {
    LayoutWorker::instance().unregister_view(view_id_);
}

// No layout depends on these colours, so the slots stay as they are. The markdown inside the
// bubbles is drawn with widgets::colors() instead, and asking for a repaint is left to the caller.
void ConversationView::set_colors(const widgets::ThemeColors& theme) {
    colors_ = ChatColors::from(theme);
}

// Moves on with scrolling, frame and extent changes. build_hit_items records the value it was
// built for, which tells whether its list still matches the view.
void ConversationView::advance_version() {
    version_ = next_counter(version_);
}
// Makes all pending slots stale at once: drain_layout_results drops their results, and
// queue_layout_for_index asks for them again when it reaches them.
void ConversationView::advance_generation() {
    generation_ = next_counter(generation_);
}

// Does not clamp; callers pass a value already limited to the content. An unchanged offset leaves
// the version alone.
void ConversationView::set_scroll_offset(std::int32_t off) {
    if (off != scroll_offset_) {
        scroll_offset_ = off;
        advance_version();
    }
}

// Two empty optionals compare equal, so a view without a session and conversation counts as
// displaying exactly that.
bool ConversationView::displays_conversation(const std::optional<SessionId>& session,
                                             const std::optional<std::string>& conversation_id) const {
    return session_ == session && conversation_id_ == conversation_id;
}

// ---- geometry -------------------------------------------------------------------------------------

std::int32_t ConversationView::quantized_width_for(std::int32_t frame_width) {
    // Rounding down to steps of 16 keeps layouts valid while a frame is resized by a few pixels:
    // frames of 400 and 405 px both give 352. The 38 px are what paint_item leaves beside a
    // bubble. Below 16 the remainder is used as it is, and a frame of 38 px or less gives 0, for
    // which no layout is requested.
    const std::int32_t a = frame_width - 38;
    if (a < 16) return std::max(a, 0);
    return a / 16 * 16;
}

std::int32_t ConversationView::quantized_width() const {
    return quantized_width_for(frame().w);
}

// Each extent already includes its trailing gap, so a single 100 px message gives 112 + 24 = 136,
// and an empty list 24. It takes in no results, which lets code that is itself applying results
// call it.
std::int32_t ConversationView::content_height_cached() const {
    return static_cast<std::int32_t>(tree_.prefix_sum(tree_.size())) + 2 * kGap;
}

// Not a plain getter: it may apply finished layouts, move the scroll offset and advance the
// generation before it answers.
std::int32_t ConversationView::content_height() {
    drain_layout_results();
    ensure_width_current();
    return content_height_cached();
}

std::int32_t ConversationView::max_scroll_offset() {
    return std::max(content_height() - frame().h, 0);
}

bool ConversationView::is_scrollbar_visible() {
    return frame().h < content_height();
}

// In content coordinates, from the top of the scrolled area; callers subtract the scroll offset
// and add the frame's top.
std::int32_t ConversationView::item_top(std::size_t i) const {
    return static_cast<std::int32_t>(tree_.prefix_sum(i)) + kGap;
}

void ConversationView::clamp_scroll_offset() {
    // std::clamp takes scroll_offset_ by reference, so if max_scroll_offset moves the view while
    // taking in results, it is the new offset that gets clamped.
    set_scroll_offset(std::clamp(scroll_offset_, 0, max_scroll_offset()));
}

// Uses the cached height because drain_layout_results and ensure_width_current call this, and
// content_height would enter them again.
void ConversationView::scroll_to_bottom_cached() {
    set_scroll_offset(std::max(content_height_cached() - frame().h, 0));
}

// Gives a half-open range. With three 100 px messages (112 each in the tree), offset 120 and a
// frame 200 px high, the tree is asked for 108 and 308, which lie in items 0 and 2, so the result
// is {0, 3}. An empty list gives {0, 0}.
std::pair<std::size_t, std::size_t> ConversationView::paint_range() {
    drain_layout_results();
    ensure_width_current();
    const std::size_t n = tree_.size();
    if (n == 0) return {0, 0};
    const std::size_t first = tree_.index_at_offset(std::max(scroll_offset_ - kGap, 0));
    const std::size_t last = tree_.index_at_offset(std::max(scroll_offset_ - kGap + frame().h, 0));
    const std::size_t end = std::min(n, last + 1);
    return first < end ? std::pair{first, end} : std::pair<std::size_t, std::size_t>{0, 0};
}

// Remembers the item at the top edge and how far the edge lies below that item's top. With extents
// of 112 and offset 150 this is item 1 with 150 - 112 - 12 = 26. If item 0 then grows by 40,
// restoring gives 164 + 26 = 190 and the same text stays at the edge. Inside the top margin the
// delta is negative: offset 0 gives -12.
std::optional<ScrollAnchor> ConversationView::scroll_anchor() const {
    if (tree_.size() == 0) return std::nullopt;
    const std::size_t index = tree_.index_at_offset(std::max(scroll_offset_ - kGap, 0));
    return ScrollAnchor{
        index, std::max(scroll_offset_, 0) - static_cast<std::int32_t>(tree_.prefix_sum(index)) - kGap};
}

// Without an anchor, as for a view that follows its end or an empty list, the current offset is
// merely brought back into range.
void ConversationView::restore_scroll_anchor(const std::optional<ScrollAnchor>& anchor) {
    if (!anchor) return clamp_scroll_offset();
    set_scroll_offset(std::clamp(item_top(anchor->index) + anchor->delta, 0, max_scroll_offset()));
}

// ---- heights ---------------------------------------------------------------------------------------

std::int32_t ConversationView::height_in(const ConversationMessage& m, const LayoutSlot& slot) const {
    // Folding comes before the slot: a thinking message that is not expanded takes 20 px even when
    // its layout is ready. The test for an empty set saves looking up the id.
    if (m.is_collapsible() && (expanded_.empty() || !expanded_.contains(m.id))) return kCollapsedHeight;
    if (std::holds_alternative<EmptySlot>(slot)) return kEmptyHeight;
    if (const auto* pending = std::get_if<PendingSlot>(&slot)) return pending->estimated_height;
    return std::get<ReadySlot>(slot).render->height;
}

std::int32_t ConversationView::effective_height_for(std::size_t i) const {
    return height_in(messages_[i], slots_[i]);
}

void ConversationView::rebuild_extents() {
    // An index without both a message and a slot gets no extent.
    const std::size_t n = std::min(messages_.size(), slots_.size());
    std::vector<std::uint32_t> heights(n);
    for (std::size_t i = 0; i < n; ++i)
        heights[i] = static_cast<std::uint32_t>(effective_height_for(i) + kGap);
    tree_ = FenwickTree(std::move(heights));
    advance_version();
}

void ConversationView::update_extent_for_index(std::size_t i) {
    if (i >= messages_.size() || i >= slots_.size() || i >= tree_.size()) return;
    tree_.set_height(i, static_cast<std::uint32_t>(effective_height_for(i) + kGap));
    advance_version();
}

// ---- layouts ---------------------------------------------------------------------------------------

void ConversationView::request_layout(std::size_t i, std::int32_t estimate, std::int32_t estimated_width,
                                      std::shared_ptr<const MessageRender> previous) {
    // A cached layout makes the slot ready at once and no job is sent. Otherwise the slot keeps
    // the estimate as its height and the previous layout as what is drawn until the worker
    // answers. The job carries the index, generation and width that drain_layout_results compares
    // when the result comes back.
    if (take_cached_layout(i)) return;
    slots_[i] = PendingSlot{estimate, kCollapsedHeight, estimated_width, generation_, std::move(previous)};
    update_extent_for_index(i);
    // The worker parses the text again rather than the UI thread copying the parsed blocks.
    LayoutJob job{font,     messages_[i].without_blocks(),
                  view_id_, generation_,
                  i,        static_cast<std::uint32_t>(quantized_width()),
                  true};
    // During paint the jobs gather in batch_ and go out with send_all; at other times each is sent
    // by itself.
    if (batching_)
        batch_.push_back(std::move(job));
    else
        LayoutWorker::instance().send(std::move(job));
}

// Blocks the calling thread for the length of the layout when the cache has none. The find and
// put_found belong together: another lookup between them would change the key under which the
// layout is stored.
void ConversationView::lay_out_now(std::size_t i) {
    const auto width = static_cast<std::uint32_t>(quantized_width());
    auto render = RenderCache::instance().find(messages_[i], width, font);
    if (!render) {
        render = std::make_shared<const MessageRender>(messages_[i].render(width, font));
        RenderCache::instance().put_found(render);
    }
    slots_[i] = ReadySlot{std::move(render)};
    update_extent_for_index(i);
}

// On a miss the slot is left untouched, so the caller can still use what it holds.
bool ConversationView::take_cached_layout(std::size_t i) {
    auto render =
        RenderCache::instance().find(messages_[i], static_cast<std::uint32_t>(quantized_width()), font);
    if (!render) return false;
    slots_[i] = ReadySlot{std::move(render)};
    update_extent_for_index(i);
    return true;
}

bool ConversationView::is_folded(std::size_t i) const {
    return messages_[i].is_collapsible() && !expanded_.contains(messages_[i].id);
}

// Has to agree with queue_layout_for_index: handling an item reported here must leave it in a
// state this function no longer reports, or paint would pick the same item again. A ready slot
// qualifies when its width is out of date, an empty one whenever the width is not 0.
bool ConversationView::wants_layout_now(std::size_t i) const {
    const auto t = static_cast<std::uint32_t>(quantized_width());
    if (t == 0 || i >= slots_.size() || i >= messages_.size()) return false;
    if (const auto* ready = std::get_if<ReadySlot>(&slots_[i])) return ready->render->width != t;
    // A pending layout of this generation is on its way, unless the message is to be laid out here
    // and has no earlier layout to show meanwhile.
    if (const auto* pending = std::get_if<PendingSlot>(&slots_[i]))
        return pending->generation != generation_ || (!pending->previous && !is_folded(i));
    return true;
}

void ConversationView::queue_layout_for_index(std::size_t i, bool synchronous) {
    const std::int32_t t = quantized_width();
    if (t == 0 || i >= slots_.size() || i >= messages_.size()) return;
    LayoutSlot& slot = slots_[i];
    if (auto* ready = std::get_if<ReadySlot>(&slot)) {
        const auto w = static_cast<std::int32_t>(ready->render->width);
        if (w == t) return;
        // Copied before request_layout overwrites the slot that `ready` points into. The old
        // layout stays on screen, and its height is rescaled for the new width.
        std::shared_ptr<const MessageRender> previous = ready->render;
        const std::int32_t estimate = rescale(previous->height, w, t);
        request_layout(i, estimate, t, std::move(previous));
    } else if (auto* pending = std::get_if<PendingSlot>(&slot)) {
        // A job for this generation is already under way, so no second one is sent. A synchronous
        // call with nothing to show meanwhile does the layout here instead of waiting.
        if (pending->generation == generation_) {
            if (synchronous && !pending->previous) lay_out_now(i);
            return;
        }
        if (synchronous && !pending->previous) return lay_out_now(i);
        std::shared_ptr<const MessageRender> previous = pending->previous;
        // Scales from the width the estimate was made for, so several resizes before a result
        // arrives still build on the right basis.
        const std::int32_t estimate = rescale(pending->estimated_height, pending->estimated_width, t);
        request_layout(i, estimate, t, std::move(previous));
    } else {
        if (synchronous) return lay_out_now(i);
        // An estimated width of 0 marks the 96 px as a placeholder made for no width, and rescale
        // then keeps it unchanged.
        request_layout(i, kEmptyHeight, 0, nullptr);
    }
}

void ConversationView::drain_layout_results() {
    std::vector<LayoutResult> results = LayoutWorker::instance().take_results(view_id_);
    if (results.empty()) return;
    const auto t = static_cast<std::uint32_t>(quantized_width());
    bool applied = false;
    for (LayoutResult& r : results) {
        // The width is compared as well as the generation because results can be drained before
        // ensure_width_current has noticed a resized frame. The id guards against an index that
        // now belongs to another message.
        if (r.generation != generation_ || r.width != t || r.index >= messages_.size() ||
            r.index >= slots_.size() || messages_[r.index].id != r.message_id)
            continue;
        auto render = std::make_shared<const MessageRender>(std::move(r.render));
        // Cached before the pointer is moved into the slot.
        RenderCache::instance().put(messages_[r.index], font, render);
        slots_[r.index] = ReadySlot{std::move(render)};
        update_extent_for_index(r.index);
        applied = true;
    }
    if (!applied) return;
    // The new heights may have changed the content's length, so a view that follows its end moves
    // there, and another keeps its offset as far as the content allows.
    if (stick_to_bottom_)
        scroll_to_bottom_cached();
    else
        set_scroll_offset(std::clamp(scroll_offset_, 0, std::max(content_height_cached() - frame().h, 0)));
    invalidate();
}

void ConversationView::ensure_width_current() {
    const std::int32_t t = quantized_width();
    if (t == last_width_) return;
    // Slots keep their heights here; the new generation alone marks pending ones stale, and ready
    // ones are recognised by their width.
    if (stick_to_bottom_) {
        last_width_ = t;
        advance_generation();
        scroll_to_bottom_cached();
    } else {
        const auto anchor = scroll_anchor();
        // Set before the anchor is restored: restore_scroll_anchor comes back here through
        // max_scroll_offset and content_height, and the matching width ends that recursion.
        last_width_ = t;
        advance_generation();
        restore_scroll_anchor(anchor);
    }
}

// ---- messages and text -----------------------------------------------------------------------------

std::string ConversationView::message_content_text(const ConversationMessage& m) {
    return md::doc_text(m.shown_blocks());
}

void ConversationView::rebuild_text_offsets() {
    // A translation's length is counted from its blocks, so shown translations are parsed before
    // any length is read.
    for (ConversationMessage& m : messages_)
        m.ensure_translation_blocks();
    text_offsets_.assign(messages_.size(), 0);
    text_lengths_.assign(messages_.size(), 0);
    for (std::size_t i = 0; i < messages_.size(); ++i) {
        text_lengths_[i] = messages_[i].shown_text_length();
        // The 2 is the "\n\n" that conversation_selection_text puts between messages. Lengths of
        // 10, 5 and 7 give offsets 0, 12 and 19.
        if (i > 0) text_offsets_[i] = text_offsets_[i - 1] + text_lengths_[i - 1] + 2;
    }
}

// Gives the same offsets as rebuild_text_offsets and the same extents as rebuild_extents, so a
// change to the separator or the gap has to be made in all of them.
void ConversationView::rebuild_offsets_and_extents() {
    // One pass over the messages, reading a few ahead: a long conversation does not fit the caches,
    // and each pass over it waiting on memory costs about as much as painting a screen. The arrays
    // are filled as they grow, since zeroing them first would be one more pass.
    const std::size_t n = messages_.size();
    const std::size_t h = std::min(n, slots_.size());
    text_offsets_.clear();
    text_offsets_.reserve(n);
    text_lengths_.clear();
    text_lengths_.reserve(n);
    std::vector<std::uint32_t> heights;
    heights.reserve(h);
    std::size_t offset = 0;
    for (std::size_t i = 0; i < n; ++i) {
        ConversationMessage& m = messages_[i];
        // The bound keeps the element read ahead inside the vector; the last 16 messages are
        // reached without a prefetch.
        if (i + 16 < n) {
            __builtin_prefetch(&messages_[i + 16].show_translation);
            __builtin_prefetch(&messages_[i + 16].translation_text_length);
        }
        m.ensure_translation_blocks();
        const std::size_t length = m.shown_text_length();
        text_offsets_.push_back(offset);
        text_lengths_.push_back(length);
        offset += length + 2;
        if (i < h) heights.push_back(static_cast<std::uint32_t>(height_in(m, slots_[i]) + kGap));
    }
    tree_ = FenwickTree(std::move(heights));
    advance_version();
}

std::string ConversationView::conversation_selection_text() const {
    std::string out;
    for (std::size_t i = 0; i < messages_.size(); ++i) {
        if (i) out += "\n\n";
        out += message_content_text(messages_[i]);
    }
    return out;
}

// Replaces the list while keeping what the user has set up. Diagram positions survive when the
// same conversation is delivered again, translations follow their message's id, and layouts are
// kept where the message at the same index is unchanged.
void ConversationView::set_conversation_messages(std::optional<SessionId> session,
                                                 std::optional<std::string> conversation_id,
                                                 std::vector<ConversationMessage> messages) {
    if (!displays_conversation(session, conversation_id)) {
        diagram_viewports_.clear();
        diagram_regions_.clear();
        hover_point_.reset();
        pan_.reset();
    }
    session_ = std::move(session);
    conversation_id_ = std::move(conversation_id);
    // The keys are views into the old messages' ids, so the map may be used only until messages_
    // is replaced below. If an id occurs twice, emplace keeps the first.
    std::map<std::string_view, const ConversationMessage*> old_by_id;
    for (const ConversationMessage& m : messages_)
        old_by_id.emplace(m.id, &m);
    for (ConversationMessage& m : old_by_id.empty() ? std::span<ConversationMessage>{} : messages) {
        auto it = old_by_id.find(m.id);
        if (it == old_by_id.end()) continue;
        // A translation delivered with the new message wins over the old one, while the choice to
        // show it is carried over in either case.
        if (!m.translation && it->second->translation) m.set_translation(it->second->translation);
        m.show_translation = it->second->show_translation;
    }
    const auto t = static_cast<std::uint32_t>(quantized_width());
    std::vector<LayoutSlot> slots(messages.size(), EmptySlot{});
    // Appending messages keeps all earlier layouts, whereas inserting one at the front shifts the
    // indexes and leaves the slots empty for the cache or a new layout. Pending slots are not
    // taken over, since the generation advanced below makes their results stale.
    for (std::size_t i = 0; i < messages.size() && i < messages_.size() && i < slots_.size(); ++i) {
        const auto* ready = std::get_if<ReadySlot>(&slots_[i]);
        if (ready && ready->render->width == t && messages_[i].same_as(messages[i])) slots[i] = *ready;
    }
    // Taken while the tree still describes the old list.
    const auto anchor = stick_to_bottom_ ? std::nullopt : scroll_anchor();
    messages_ = std::move(messages);
    slots_ = std::move(slots);
    // A selection is a range of offsets in the whole conversation's text, which the new list may
    // shift.
    clear_selection();
    advance_generation();
    rebuild_offsets_and_extents();
    if (stick_to_bottom_)
        scroll_to_bottom_cached();
    else
        restore_scroll_anchor(anchor);
    invalidate();
}

// For a message whose shown text has changed. The slot is emptied and the generation advanced
// before queueing, so a result still on its way for the old text is dropped. Other pending slots
// become stale with it and are requested again as paint reaches them.
void ConversationView::refresh_message_content_layout(std::size_t i) {
    if (i >= messages_.size()) return;
    messages_[i].ensure_translation_blocks();
    slots_[i] = EmptySlot{};
    advance_generation();
    rebuild_offsets_and_extents();
    queue_layout_for_index(i, true);
    advance_version();
    invalidate();
}

void ConversationView::toggle_expanded(std::size_t index) {
    if (index >= messages_.size()) return;
    clear_selection();
    const auto anchor = scroll_anchor();
    const std::string& id = messages_[index].id;
    // erase returns 0 when the id was not expanded, and the id is then inserted. Being kept by id,
    // the state outlasts a replaced message list.
    if (!expanded_.erase(id)) expanded_.insert(id);
    rebuild_extents();
    restore_scroll_anchor(anchor);
    invalidate();
}

// ---- layout and painting ---------------------------------------------------------------------------

quarn::ui::Size ConversationView::measure(const quarn::ui::Constraints& c) {
    // Takes all the space offered, since the content scrolls inside the frame and does not ask for
    // its own height.
    return c.clamp(c.max_w, c.max_h);
}

void ConversationView::arrange(const Rect& rect) {
    const auto anchor = stick_to_bottom_ ? std::nullopt : scroll_anchor();
    if (set_frame(rect)) advance_version();
    // Runs after set_frame because the quantized width is read from the frame.
    ensure_width_current();
    if (stick_to_bottom_) {
        scroll_to_bottom_cached();
    } else {
        restore_scroll_anchor(anchor);
        clamp_scroll_offset();
    }
}

void ConversationView::build_hit_items() {
    hit_items_.clear();
    const Rect f = frame();
    const auto [first, end] = paint_range();
    // Read after paint_range, which may apply results and move the offset. With the frame at y 50,
    // offset 100 and the first item at 12, the item's top is 50 - 100 + 12 = -38, partly above the
    // frame.
    std::int32_t top = f.y - scroll_offset_ + item_top(first);
    for (std::size_t i = first; i < end; ++i) {
        const ConversationMessage& m = messages_[i];
        std::int32_t full = kEmptyHeight, width = 0;
        if (const auto* r = std::get_if<ReadySlot>(&slots_[i])) {
            full = r->render->height;
            width = static_cast<std::int32_t>(r->render->width);
        } else if (const auto* p = std::get_if<PendingSlot>(&slots_[i])) {
            full = p->estimated_height;
            width = p->estimated_width;
        }
        // Both heights are kept: the effective one spaces the items, while the full one gives
        // paint_item the bubble's height.
        const std::int32_t eff = m.is_collapsible() && !expanded_.contains(m.id) ? kCollapsedHeight : full;
        if (top + eff + kGap > f.y && top < f.y + f.h)
            hit_items_.push_back(HitItem{i, message_text_offset(i), top, eff, full, kCollapsedHeight, width});
        top += eff + kGap;
    }
    hit_items_version_ = version_;
}

void ConversationView::draw_translate_icon(DrawContext& ctx, std::int32_t x, std::int32_t y,
                                           const ConversationMessage& m) {
    const bool hovered = hovered_translate_icon_ == m.id;
    if (hovered)
        ctx.fill_rounded_rect(Rect{x, y, 14, 14}, widgets::metrics().box_radius, colors_.hover_background);
    const auto tint = m.show_translation ? colors_.accent_text : hovered ? colors_.text : colors_.muted_text;
    ctx.draw_svg_tint(icons::kGlobe, Rect{x, y, 14, 14}, tint);
    // The drawn rectangle is recorded with the message's id, which is how hit_translate_icon finds
    // the message under the pointer.
    translate_icons_.emplace_back(m.id, Rect{x, y, 14, 14});
}

std::optional<std::string> ConversationView::hit_translate_icon(std::int32_t x, std::int32_t y) const {
    for (const auto& [id, r] : translate_icons_)
        if (r.contains(x, y)) return id;
    return std::nullopt;
}

// Draws the header row first and then, unless the message is folded, the bubble with its markdown.
// An assistant's header is built from the left edge, a user's from the right edge R.
void ConversationView::paint_item(DrawContext& ctx, const HitItem& item) {
    const Rect f = frame();
    const auto X = f.x, Y = f.y, W = f.w, H = f.h;
    const ConversationMessage& m = messages_[item.index];
    const std::int32_t top = item.top;
    const std::int32_t R = X + W - 26;
    const quarn::ui::FontFamily family{quarn::ui::intern_font_family(font)};
    // Leaves its font set in ctx, which is why each measurement below sets the font it needs
    // first.
    auto text = [&](std::string_view s, float size, bool bold, quarn::ui::Color c, Rect r) {
        ctx.set_font(family, size, bold);
        ctx.set_text_color(c);
        ctx.draw_text_centered(s, r);
    };
    const bool collapsed = m.is_collapsible() && !expanded_.contains(m.id);
    if (!m.is_user()) {
        std::string name(trim_blank(m.model));
        if (name.empty()) name = "Model";
        ctx.fill_rounded_rect(
            Rect{X + 12, top, 20, 20}, widgets::metrics().pill_radius,
            widgets::draw_utils::blend_colors(colors_.accent, colors_.panel_background, 0.15f));
        std::string initial = name.substr(0, 1);
        // toupper is undefined for negative values other than EOF, so the char is passed as
        // unsigned.
        for (char& c : initial)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        ctx.set_font(family, widgets::metrics().caption_font_size, true);
        ctx.set_text_color(colors_.on_accent);
        const auto im = ctx.measure_text(initial);
        ctx.draw_text(initial, X + 12 + (20 - static_cast<std::int32_t>(std::ceil(im.width))) / 2,
                      top + (30 - static_cast<std::int32_t>(im.descent)) / 2);
        ctx.set_font(family, widgets::metrics().small_font_size, true);
        // Everything after the name is placed by this width: for a name 40 px wide the chevron
        // starts at X + 84 and the label at X + 98.
        const std::int32_t nw = ceil_width(ctx, name);
        text(name, 11, true, colors_.secondary_text, Rect{X + 38, top, W - 64, 20});
        if (m.is_collapsible()) {
            ctx.draw_svg_tint(collapsed ? icons::kChevronRight : icons::kChevronDown,
                              Rect{X + 38 + nw + 6, top + 4, 12, 12}, colors_.accent_text);
            const std::string_view label = i18n::t("chat.thinking");
            ctx.set_font(family, widgets::metrics().small_font_size, false);
            const std::int32_t lw = ceil_width(ctx, label);
            text(label, 11, false, colors_.accent_text,
                 Rect{X + 38 + nw + 20, top, R - (X + 38 + nw + 20), 20});
            draw_translate_icon(ctx, X + 38 + nw + lw + 26, top + 3, m);
        } else {
            ctx.set_font(family, widgets::metrics().caption_font_size, false);
            const std::int32_t tw = ceil_width(ctx, m.time);
            text(m.time, 10, false, colors_.muted_text, Rect{X + 44 + nw, top, R - (X + 44 + nw), 20});
            draw_translate_icon(ctx, X + 44 + nw + tw + 6, top + 3, m);
        }
    } else {
        const std::string_view you = i18n::t("chat.sender_you");
        ctx.set_font(family, widgets::metrics().small_font_size, false);
        const std::int32_t lw = ceil_width(ctx, you);
        text(you, 11, true, colors_.secondary_text, Rect{R - lw, top, lw, 20});
        ctx.set_font(family, widgets::metrics().caption_font_size, false);
        const std::int32_t tw = ceil_width(ctx, m.time);
        text(m.time, 10, false, colors_.muted_text, Rect{R - lw - tw - 6, top, tw, 20});
        // Works leftwards with gaps of 6 px. With a label of 20 and a time of 30 px, the time
        // starts at R - 56 and the 14 px icon covers R - 76 to R - 62.
        draw_translate_icon(ctx, R - lw - tw - 26, top + 3, m);
    }
    if (collapsed) return;
    // Undoes the sum made in ConversationMessage::render. A 100 px layout gives a user's item 100
    // + 28 + 8 = 136; less the 20 px header the bubble is 116, the layout with 8 px above and
    // below. An assistant's 140 less 24 comes to the same.
    const std::int32_t bh = item.full_height - (m.is_user() ? 20 : 24);
    if (bh < 1) return;
    const std::int32_t bw = std::max(W - 38, 0);
    // Both cases give X + 12 once the frame is at least 38 px wide: at W = 400, R is X + 374 and
    // bw is 362.
    const std::int32_t bx = m.is_user() ? R - bw : X + 12;
    const std::int32_t by = top + (m.is_user() ? 20 : 24);
    const auto fill = m.is_user()          ? colors_.input_background
                      : m.is_collapsible() ? colors_.panel_background
                                           : colors_.surface;
    ctx.fill_rounded_rect(Rect{bx, by, bw, bh}, widgets::metrics().card_radius, fill);
    ctx.stroke_rounded_rect(Rect{bx, by, bw, bh}, widgets::metrics().card_radius, colors_.border);

    // Holds a share of the layout while it is drawn. For a pending slot this is the layout from
    // before the change, possibly made for another width.
    std::shared_ptr<const MessageRender> render;
    if (const auto* r = std::get_if<ReadySlot>(&slots_[item.index]))
        render = r->render;
    else if (const auto* p = std::get_if<PendingSlot>(&slots_[item.index]))
        render = p->previous;
    std::optional<md::Layout> spot;
    // Reached when paint could prepare nothing, for example at a quantized width of 0. The layout
    // serves this one paint and is not stored; the width is kept at 1 or more.
    if (!render) {
        auto measure = DrawContext::new_measuring();
        spot = md::build_layout(measure, m.shown_blocks(), static_cast<std::uint32_t>(std::max(W - 62, 1)),
                                static_font_name(font), chat_message_style(), widgets::metrics().font_size);
    }
    const md::Layout& layout = render ? render->layout : *spot;

    md::MarkdownPaint paint;
    if (const auto sel = selection_range()) {
        const std::size_t start = item.text_offset, end = start + text_lengths_[item.index];
        // Turns the conversation's selection into offsets within this message. For a message at 12
        // with length 5, a selection of 8 to 15 becomes 0 to 3, and one of 14 to 30 becomes 2 to
        // 5. A range that merely touches either end is not passed on.
        if (sel->first < end && sel->second > start)
            paint.selection =
                std::pair{sel->first > start ? sel->first - start : 0, std::min(sel->second, end) - start};
    }
    std::vector<md::Frag> frags;
    paint.viewports = &diagram_viewports_;
    paint.diagram_regions = &diagram_regions_;
    // Combines view and message in one number, the index in the low 20 bits: view 3 with message 5
    // gives 3 * 1048576 + 5 = 3145733.
    paint.owner = view_id_ << 20 | (item.index & 0xfffff);
    if (hover_point_) paint.pointer = *hover_point_;
    paint.frags = &frags;
    paint.font = std::string(static_font_name(font));
    paint.style = chat_message_style();
    paint.size = 12;
    paint.clip_top = Y;
    paint.clip_bottom = Y + H;
    paint.origin_x = bx + 12;
    paint.origin_y = by + 8;
    // The inner box of the bubble. At W = 400 it is 338 px wide, while the layout was made for 352
    // - 24 = 328, so rounding the width down leaves the text inside the clip.
    ctx.push_clip(Rect{bx + 12, by + 8, std::max(W - 62, 0), bh - 16});
    md::draw_layout(ctx, layout.nodes, m.shown_blocks(), widgets::colors(), paint);
    ctx.pop_clip();
    // The fragments count characters from the start of their message; the stored text offset
    // relates them to the whole conversation.
    for (md::Frag& fr : frags)
        frags_.push_back(CachedFrag{std::move(fr.char_map), fr.start, fr.end, fr.rect, item.text_offset});
}

void ConversationView::paint(DrawContext& ctx) {
    frags_.clear();
    diagram_regions_.clear();
    const Rect f = frame();
    if (f.w < 1 || f.h < 1) {
        take_damage();
        return;
    }
    translate_icons_.clear();
    Rect area = f;
    // Without recorded damage the whole frame is painted, otherwise just the damaged part inside
    // it.
    if (const auto damage = take_damage()) area = damage->intersection(f);
    if (area.w <= 0 || area.h <= 0) return;
    ctx.push_clip(area);
    ctx.fill_rect(area, colors_.panel_background);
    const quarn::ui::FontFamily family{quarn::ui::intern_font_family(font)};
    if (messages_.empty()) {
        const std::int32_t cx = f.x + f.w / 2, cy = f.y + f.h / 2;
        ctx.set_text_color(colors_.muted_text);
        auto centred = [&](std::string_view s, float size, std::int32_t y, std::int32_t h) {
            ctx.set_font(family, size, false);
            const std::int32_t w = ceil_width(ctx, s);
            ctx.draw_text_centered(s, Rect{cx - w / 2, y, w, h});
        };
        centred(">", 24, cy - 32, 24);
        centred(i18n::t("chat.empty_title"), 12, cy, 12);
        centred(i18n::t("chat.empty_subtitle"), 11, cy + 17, 11);
        // Balances the push_clip above, as this branch returns early.
        ctx.pop_clip();
        return;
    }
    drain_layout_results();
    ensure_width_current();
    // What is on screen without any render is laid out now, one message at a time from the edge that
    // stays in place (the end of a view that follows it, else the top): each layout moves the others,
    // and a message it pushes off screen is left to the worker instead of being laid out for nothing.
    // The band around the screen may take layouts made before (the render cache) at once, which moves
    // what the screen shows: the view then keeps its end or its anchor and looks at the screen again.
    // Layout jobs asked for below go to the worker together at the end of each pass: one lock and one
    // wake-up instead of one per message.
    const std::size_t n = tree_.size();
    // Stays set through both passes, so that request_layout collects its jobs instead of sending
    // them.
    batching_ = true;
    for (int pass = 0; pass < 2; ++pass) {
        // Each step settles one message, so n + 1 steps are enough and the loop ends even if the
        // range keeps moving.
        for (std::size_t step = 0; step <= n; ++step) {
            const auto [first, end] = paint_range();
            std::optional<std::size_t> next;
            for (std::size_t k = first; k < end && !next; ++k) {
                // For a visible range of 4 to 7, a view that follows its end looks at 7, 6, 5, 4,
                // any other at 4, 5, 6, 7.
                const std::size_t i = stick_to_bottom_ ? end - 1 - (k - first) : k;
                if (wants_layout_now(i)) next = i;
            }
            if (!next) break;
            // A folded thinking message shows only its header: its layout can come from the worker.
            queue_layout_for_index(*next, !is_folded(*next));
            // The new height has moved the end, and the next step's paint_range has to see the
            // screen as it will be shown.
            if (stick_to_bottom_) scroll_to_bottom_cached();
        }
        // About 1200 px above and below go to the worker (what is on screen is ready by now, so the
        // worker is not asked for it as well).
        const auto anchor = stick_to_bottom_ ? std::nullopt : scroll_anchor();
        // At offset 2000 with a frame 600 px high, the band covers tree offsets 788 to 3788.
        const std::size_t pre_first = tree_.index_at_offset(std::max(scroll_offset_ - kPrefetch - kGap, 0));
        const std::size_t pre_end =
            std::min(n, tree_.index_at_offset(std::max(scroll_offset_ + f.h + kPrefetch - kGap, 0)) + 1);
        // For the indexes handed back, a pending slot is given generation 0, which no counter
        // value equals. It then counts as stale and is requested again when the band reaches it.
        for (std::size_t i : LayoutWorker::instance().retain(view_id_, generation_, pre_first, pre_end))
            if (auto* p = i < slots_.size() ? std::get_if<PendingSlot>(&slots_[i]) : nullptr)
                p->generation = 0;
        for (std::size_t i = pre_first; i < pre_end; ++i)
            queue_layout_for_index(i, false);
        // exchange leaves batch_ empty, so a second pass does not send the same jobs again.
        LayoutWorker::instance().send_all(std::exchange(batch_, {}));
        const std::int32_t before = scroll_offset_;
        if (stick_to_bottom_)
            scroll_to_bottom_cached();
        else
            restore_scroll_anchor(anchor);
        // An unmoved view shows what was just prepared. If it moved, other messages may have come
        // on screen, and the second pass prepares those.
        if (scroll_offset_ == before) break;
    }
    batching_ = false;
    // Read before the hit items are built, since taking in late results here can still move them.
    const std::int32_t content = content_height();
    build_hit_items();
    for (const HitItem& item : hit_items_)
        if (item.top < area.y + area.h && item.top + item.effective_height + kGap > area.y)
            paint_item(ctx, item);
    if (f.h < content) {
        // With a frame of 600 and content of 2400 the thumb is 600 * 592 / 2400 = 148 px long, and
        // never shorter than 18. Half way down, at offset 900 of 1800, it is moved by 444 * 900 /
        // 1800 = 222. The products are formed in 64 bits because a long conversation would
        // overflow 32.
        const std::int32_t L =
            std::max(static_cast<std::int32_t>(std::int64_t{f.h} * (f.h - 8) / content), 18);
        const std::int32_t range = content - f.h;
        const std::int32_t p =
            range < 1
                ? 0
                : static_cast<std::int32_t>(std::int64_t{std::max(f.h - L - 8, 0)} * scroll_offset_ / range);
        ctx.fill_rounded_rect(Rect{f.x + f.w - 7, f.y + 4, 3, f.h - 8}, widgets::metrics().thumb_radius,
                              colors_.hover_background);
        ctx.fill_rounded_rect(Rect{f.x + f.w - 7, f.y + 4 + p, 3, L}, widgets::metrics().thumb_radius,
                              colors_.scrollbar_thumb);
    }
    ctx.pop_clip();
}

}  // namespace quarn::app::ui::chat
