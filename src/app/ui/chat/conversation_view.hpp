#pragma once
// The scrolling list of one AI conversation's messages. Virtualised: every message has a layout slot
// (empty, pending with an estimated height, or ready), item heights live in a Fenwick tree, layouts
// come from the process-wide "chat-layout" worker, and only messages on screen without any render are
// laid out on the UI thread. A scroll anchor keeps what the user reads in place while heights change;
// stick-to-bottom keeps a followed conversation at its end.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

// The widget kit's headers come before any quarn::app::ui namespace opens: they name `ui::` types
// from inside quarn::app.
#include "app/widgets/menu/context_menu.hpp"
#include "app/widgets/theme/draw_utils.hpp"
#include "app/widgets/theme/theme.hpp"
// (keep this order)
#include "app/ui/chat/conversation_message.hpp"
#include "app/ui/chat/fenwick_tree.hpp"
#include "app/ui/chat/layout_worker.hpp"
#include "app/ui/markdown/paint.hpp"
#include "core/records/session_id.hpp"
#include "ui/uicomponent.hpp"

namespace quarn::app::ui::chat {

struct EmptySlot {};
struct PendingSlot {
    std::int32_t estimated_height = 96;
    std::int32_t collapsed_height = 20;
    std::int32_t estimated_width = 0;
    std::uint64_t generation = 0;  // 0: its job was dropped, ask again
    std::shared_ptr<const MessageRender> previous;
};
struct ReadySlot {
    std::shared_ptr<const MessageRender> render;
};
using LayoutSlot = std::variant<EmptySlot, PendingSlot, ReadySlot>;

// One painted run of text with its message's start in the conversation text.
struct CachedFrag {
    markdown::CharMap boundaries;
    std::size_t start = 0, end = 0;
    quarn::ui::Rect rect;
    std::size_t base = 0;
};

struct HitItem {
    std::size_t index = 0;
    std::size_t text_offset = 0;
    std::int32_t top = 0;
    std::int32_t effective_height = 0;
    std::int32_t full_height = 0;
    std::int32_t collapsed_height = 20;
    std::int32_t width = 0;
};

struct ScrollAnchor {
    std::size_t index = 0;
    std::int32_t delta = 0;
};

std::string_view trim_blank(std::string_view s);
// Estimate of a height laid out at width `from` for the width `to`: scaled by the width ratio, never
// below a folded header's 20 px.
std::int32_t rescale(std::int32_t height, std::int32_t from, std::int32_t to);

// The theme's colours under the names the chat panel paints with.
struct ChatColors {
    quarn::ui::Color panel_background, surface, input_background, hover_background, border, scrollbar_thumb,
        text, secondary_text, muted_text, accent, accent_background, on_accent, accent_text;
    static ChatColors from(const widgets::ThemeColors& t);
};

class ConversationView : public quarn::ui::UIComponent {
public:
    using SessionId = core::SessionId;
    using Clock = std::chrono::steady_clock;

    ConversationView();
    ~ConversationView() override;

    void set_colors(const widgets::ThemeColors& theme);
    void set_conversation_messages(std::optional<SessionId> session,
                                   std::optional<std::string> conversation_id,
                                   std::vector<ConversationMessage> messages);
    bool displays_conversation(const std::optional<SessionId>& session,
                               const std::optional<std::string>& conversation_id) const;

    // Geometry.
    std::int32_t quantized_width() const;
    static std::int32_t quantized_width_for(std::int32_t frame_width);
    std::int32_t content_height();
    std::int32_t content_height_cached() const;
    std::int32_t max_scroll_offset();
    bool is_scrollbar_visible();
    std::int32_t item_top(std::size_t i) const;
    void clamp_scroll_offset();
    void scroll_to_bottom_cached();
    std::pair<std::size_t, std::size_t> paint_range();
    std::optional<ScrollAnchor> scroll_anchor() const;
    void restore_scroll_anchor(const std::optional<ScrollAnchor>& anchor);

    // Layouts.
    void queue_layout_for_index(std::size_t i, bool synchronous);
    void drain_layout_results();
    void ensure_width_current();
    void rebuild_extents();
    void update_extent_for_index(std::size_t i);
    void rebuild_text_offsets();
    void refresh_message_content_layout(std::size_t i);
    std::int32_t effective_height_for(std::size_t i) const;

    // The conversation text that selection and copying index.
    std::string conversation_selection_text() const;
    std::size_t message_text_offset(std::size_t i) const {
        return i < text_offsets_.size() ? text_offsets_[i] : 0;
    }
    static std::string message_content_text(const ConversationMessage& m);

    // Selection and actions (view_actions.cpp).
    std::optional<std::pair<std::size_t, std::size_t>> selection_range() const;
    void clear_selection();
    std::optional<std::size_t> point_to_text_offset(std::int32_t x, std::int32_t y) const;
    bool select_word_at_point(std::int32_t x, std::int32_t y);
    std::optional<std::size_t> visible_selection_edge(bool towards_end) const;
    void invalidate_selection_now();
    void set_scroll_offset_from_y(std::int32_t y);
    std::optional<std::string> hit_translate_icon(std::int32_t x, std::int32_t y) const;
    // The text a context-menu action copies (none: nothing is copied).
    std::optional<std::string> context_menu_text(std::string_view action,
                                                 const std::optional<std::string>& captured) const;
    void show_context_menu(std::string_view action, const std::optional<std::string>& captured);
    void toggle_translation(const std::string& message_id);
    // A translation arrived for this view (or failed: `error`).
    void apply_translation_result(const std::string& message_id,
                                  const std::optional<std::string>& translation,
                                  const std::optional<std::string>& error);
    void toggle_expanded(std::size_t index);

    // Sends one translation request (the panel wires it to the model); false when none could be sent.
    std::function<bool(const std::string& message_id, const std::string& markdown)> request_translation;
    // The right-click menu: "copy", "copy_message" and "copy_all", rebuilt on every right click.
    widgets::ContextMenu& context_menu() { return *menu_; }

    // State, for the panel and tests.
    const std::vector<ConversationMessage>& messages() const { return messages_; }
    const std::vector<LayoutSlot>& slots() const { return slots_; }
    const FenwickTree& tree() const { return tree_; }
    std::uint64_t view_id() const { return view_id_; }
    std::uint64_t generation() const { return generation_; }
    std::uint64_t version() const { return version_; }
    std::int32_t scroll_offset() const { return scroll_offset_; }
    void set_scroll_offset(std::int32_t off);
    bool stick_to_bottom() const { return stick_to_bottom_; }
    void set_stick_to_bottom(bool v) { stick_to_bottom_ = v; }
    const std::set<std::string>& expanded() const { return expanded_; }
    const std::vector<HitItem>& hit_items() const { return hit_items_; }
    const std::vector<CachedFrag>& frags() const { return frags_; }
    const std::vector<std::pair<std::string, quarn::ui::Rect>>& translate_icons() const {
        return translate_icons_;
    }
    const std::map<markdown::DiagramKey, markdown::DiagramViewport>& diagram_viewports() const {
        return diagram_viewports_;
    }
    const std::vector<markdown::DiagramRegion>& diagram_regions() const { return diagram_regions_; }
    bool selecting() const { return selecting_; }
    bool translation_pending(const std::string& id) const { return translating_.contains(id); }
    const std::optional<std::string>& context_text() const { return context_text_; }
    std::optional<std::size_t> selection_anchor, selection_cursor;
    // Number of selection repaints during drags (throttled to one per 30 ms).
    std::uint64_t selection_repaints() const { return selection_repaints_; }
    std::string font;

    // UIComponent.
    quarn::ui::Size measure(const quarn::ui::Constraints& c) override;
    void arrange(const quarn::ui::Rect& rect) override;
    void paint(quarn::ui::DrawContext& ctx) override;
    quarn::ui::EventResult on_mouse_down(const quarn::ui::MouseEvent& e) override;
    quarn::ui::EventResult on_mouse_move(const quarn::ui::MouseEvent& e) override;
    quarn::ui::EventResult on_mouse_up(const quarn::ui::MouseEvent& e) override;
    void on_mouse_leave() override;
    quarn::ui::EventResult on_mouse_wheel(const quarn::ui::WheelEvent& e) override;

private:
    void advance_version();
    void advance_generation();
    bool is_folded(std::size_t i) const;
    // The height message `m` takes with layout slot `slot` (folded, estimated or laid out).
    inline std::int32_t height_in(const ConversationMessage& m, const LayoutSlot& slot) const;
    // Whether queue_layout_for_index(i, !is_folded(i)) would change slot `i`.
    bool wants_layout_now(std::size_t i) const;
    // Text offsets and the heights tree, in one pass.
    void rebuild_offsets_and_extents();
    void request_layout(std::size_t i, std::int32_t estimate, std::int32_t estimated_width,
                        std::shared_ptr<const MessageRender> previous);
    void lay_out_now(std::size_t i);
    // Makes slot `i` ready from a layout made before for the same text, width and font, if any.
    bool take_cached_layout(std::size_t i);
    void build_hit_items();
    void paint_item(quarn::ui::DrawContext& ctx, const HitItem& item);
    void draw_translate_icon(quarn::ui::DrawContext& ctx, std::int32_t x, std::int32_t y,
                             const ConversationMessage& m);
    void set_cursor(int shape) const;
    const markdown::DiagramRegion* diagram_at(std::int32_t x, std::int32_t y) const;
    std::optional<markdown::DiagramControl> diagram_control_at(std::int32_t x, std::int32_t y) const;
    bool diagram_is_pannable(const markdown::DiagramKey& key) const;
    std::optional<std::size_t> collapsible_header_at(std::int32_t x, std::int32_t y);

    ChatColors colors_;
    std::optional<SessionId> session_;
    std::optional<std::string> conversation_id_;
    std::vector<ConversationMessage> messages_;
    std::vector<LayoutSlot> slots_;
    std::vector<std::size_t> text_offsets_;
    std::vector<std::size_t> text_lengths_;
    FenwickTree tree_;
    std::set<std::string> expanded_;
    std::vector<HitItem> hit_items_;
    std::uint64_t hit_items_version_ = 0;
    std::vector<CachedFrag> frags_;
    std::vector<markdown::DiagramRegion> diagram_regions_;
    std::map<markdown::DiagramKey, markdown::DiagramViewport> diagram_viewports_;
    std::optional<std::pair<markdown::DiagramKey, std::pair<std::int32_t, std::int32_t>>> pan_;
    std::vector<std::pair<std::string, quarn::ui::Rect>> translate_icons_;
    std::optional<std::string> hovered_translate_icon_;
    std::optional<std::pair<std::int32_t, std::int32_t>> hover_point_;
    std::optional<std::string> context_text_;
    std::unique_ptr<widgets::ContextMenu> menu_;
    std::set<std::string> translating_;  // requests sent and not answered yet
    // Jobs held back while `batching_`, to be handed to the worker together.
    std::vector<LayoutJob> batch_;
    bool batching_ = false;
    std::uint64_t view_id_ = 0;
    std::uint64_t version_ = 1;
    std::uint64_t generation_ = 1;
    std::int32_t scroll_offset_ = 0;
    std::int32_t last_width_ = 0;
    bool stick_to_bottom_ = true;
    bool scrollbar_dragging_ = false;
    bool selecting_ = false;
    std::optional<Clock::time_point> last_selection_paint_;
    std::uint64_t selection_repaints_ = 0;
};

}  // namespace quarn::app::ui::chat
