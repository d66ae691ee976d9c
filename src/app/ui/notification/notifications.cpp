/*
 * Wraps attention texts into fixed-width cards, draws each card in a popup window of its own and
 * stacks them down the right side of the screen. An attention enters through add, which shows it
 * at once or queues it. set_data fixes the card's height from its texts, restack turns the heights
 * into screen rectangles, and the card host puts the windows there. Painting stores the button
 * rectangles that the mouse handling then tests. Closing a notification frees its slot, fills it
 * from the queue and restacks the rest.
 */
#include "app/ui/notification/notifications.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "app/widgets/paint_util.hpp"
#include "ui/utf8.hpp"

namespace quarn::app::ui::notification {

namespace platform = ::quarn::ui::platform;

namespace {

std::int32_t ceil_of(float v) {
    return static_cast<std::int32_t>(std::ceil(v));
}

// Line height at the context's current font. set_data and paint both call it with the small font,
// so the height reserved for the buttons matches the buttons drawn.
std::int32_t ag_height(DrawContext& ctx) {
    return ceil_of(ctx.measure_text("Ag").height);
}

// The platform's card windows, on the screen of the main window.
class PlatformCardHost final : public CardHost {
public:
    explicit PlatformCardHost(WindowId window) : window_(window) {}
    Size screen_size() const override {
        // When the window id no longer resolves, a fixed size stands in, so the stacking still has
        // numbers to work with.
        if (const auto w = platform::Window::by_id(window_)) return w->screen_size();
        return Size{1600, 900};
    }
    void place(NotificationPopup& card, Rect r) override { card.place(window_, r); }

private:
    WindowId window_;
};

}  // namespace

std::vector<std::string> wrap_text_to_lines(const DrawContext& ctx, std::string_view text) {
    std::vector<std::string> lines;
    // Empty text gives no lines at all, which paint uses to move the detail up into the message's
    // place.
    if (text.empty()) return lines;
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find('\n', start);
        const std::string_view para =
            text.substr(start, end == std::string_view::npos ? text.npos : end - start);
        std::string line;
        std::size_t chars = 0;
        for (std::size_t pos = 0; pos < para.size();) {
            const std::size_t from = pos;
            (void)fw::next_code_point(para, pos);
            const std::string_view ch = para.substr(from, pos - from);
            line += ch;
            ++chars;
            // Rounding up makes this a test for more than 268, the width paint gives a line: 268.0
            // stays, 268.1 becomes 269 and wraps. Asking for two characters keeps one that is too
            // wide by itself from producing an empty line.
            if (chars >= 2 && ceil_of(ctx.measure_text(line).width) >= 269) {
                // Takes back the character that overflowed, by its byte length, and starts the
                // next line with it.
                line.resize(line.size() - ch.size());
                lines.push_back(std::move(line));
                line = std::string(ch);
                chars = 1;
            }
        }
        // An empty paragraph still counts as a line, so "a\n" gives "a" and an empty line, and
        // blank lines keep their height on the card.
        if (!line.empty() || para.empty()) lines.push_back(std::move(line));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

// ---- PopupButton ------------------------------------------------------------------------------------

std::int32_t PopupButton::measure_width_with_ctx(DrawContext& ctx) const {
    ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
    // 12 points of padding on either side of the label.
    return ceil_of(ctx.measure_text(label_).width) + 24;
}

void PopupButton::paint_with_ctx(DrawContext& ctx, Rect r) const {
    ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
    if (!secondary_) {
        const Color fill = hovered ? colors().accent_hover : colors().accent;
        ctx.fill_rounded_rect(r, widgets::metrics().radius, fill);
        ctx.stroke_rounded_rect(r, widgets::metrics().radius, fill);
        ctx.set_text_color(Color::rgba(255, 255, 255));
    } else {
        ctx.fill_rounded_rect(r, widgets::metrics().radius, hovered ? colors().hover : colors().bg_secondary);
        ctx.stroke_rounded_rect(r, widgets::metrics().radius, colors().border);
        ctx.set_text_color(colors().text_secondary);
    }
    ctx.draw_text_ex(label_, r, 1);
}

// ---- NotificationPopup ------------------------------------------------------------------------------

NotificationPopup::NotificationPopup() : id_(core::SessionId::new_random()) {}

// The window's paint and event handlers hold a plain pointer to this card, so the window is closed
// along with it.
NotificationPopup::~NotificationPopup() {
    hide();
}

void NotificationPopup::set_data(core::SessionId id, std::string title, std::string message,
                                 std::string detail) {
    id_ = id;
    title_ = std::move(title);
    message_ = std::move(message);
    detail_ = std::move(detail);
    auto ctx = DrawContext::new_measuring();
    ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
    const auto lines = static_cast<std::int32_t>(wrap_text_to_lines(ctx, message_).size());
    ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
    const std::int32_t h = ag_height(ctx);
    const bool detail_shown = !detail_.empty();
    // Must mirror the steps in paint. The 74 is 41 above the message, 12 before the buttons, 10 of
    // button padding and 11 below; a detail adds its 14, and 4 of gap when a message precedes it.
    // Two lines, a detail and a text height of 15 give 74 + 36 + 14 + 4 + 15 = 143; a single line
    // gives 125, which is raised to 140.
    height_ =
        std::max(140, 74 + 18 * lines + (detail_shown ? 14 : 0) + (detail_shown && lines >= 1 ? 4 : 0) + h);
}

void NotificationPopup::paint(DrawContext& ctx) {
    ctx.push_clip(Rect{0, 0, kCardWidth, height_ + 2});
    ctx.fill_rounded_rect(Rect{0, 0, kCardWidth, height_ + 2}, widgets::metrics().card_radius + 1,
                          colors().border);
    ctx.fill_rounded_rect(Rect{1, 1, kCardWidth - 2, height_}, widgets::metrics().card_radius,
                          colors().bg_elevated);

    ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
    const std::int32_t title_w = ceil_of(ctx.measure_text(title_).width);
    const Rect badge{17, 13, title_w + 16, 20};
    ctx.fill_rounded_rect(badge, widgets::metrics().pill_radius, colors().accent_subtle);
    ctx.set_text_color(colors().accent_strong);
    ctx.draw_text_ex(title_, badge, 1);

    close_rect_ = Rect{265, 13, 20, 20};
    if (close_hovered_) ctx.fill_rounded_rect(close_rect_, widgets::metrics().field_radius, colors().hover);
    const Color cross = close_hovered_ ? colors().text : colors().text_muted;
    ctx.draw_line(269, 17, 281, 29, cross);
    ctx.draw_line(281, 17, 269, 29, cross);

    ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
    ctx.set_text_color(colors().text_secondary);
    std::int32_t y = 41;
    const auto lines = wrap_text_to_lines(ctx, message_);
    for (const auto& line : lines) {
        ctx.draw_text_ex(line, Rect{17, y, 268, 18}, 1);
        y += 18;
    }
    std::int32_t next = y;
    if (!detail_.empty()) {
        ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
        ctx.set_text_color(colors().text_muted);
        std::string detail = detail_;
        // Same limit as in the wrapper, but the detail stays on one line and is cut instead.
        if (ceil_of(ctx.measure_text(detail).width) >= 269) {
            // Byte offsets where characters begin, so that a cut never splits a multi-byte
            // character.
            std::vector<std::size_t> starts;
            for (std::size_t pos = 0; pos < detail.size();) {
                starts.push_back(pos);
                (void)fw::next_code_point(detail, pos);
            }
            // Each pass drops the last character. Stopping at 248 leaves 20 of the 268 points for
            // the dots, and at least three characters are kept however wide they are.
            while (starts.size() >= 4 && ctx.measure_text(detail).width > 248.0f) {
                detail.resize(starts.back());
                starts.pop_back();
            }
            detail += "...";
        }
        const std::int32_t dy = lines.empty() ? 41 : y + 4;
        ctx.draw_text_ex(detail, Rect{17, dy, 268, 14}, 1);
        next = dy + 14;
    }

    // The buttons are rebuilt for each paint; their hover state lives in the card, where the mouse
    // handling updates it.
    PopupButton confirm(std::string(i18n::t("notification.confirm")), false);
    PopupButton go(std::string(i18n::t("notification.go_to_terminal")), true);
    confirm.hovered = confirm_hovered_;
    go.hovered = go_hovered_;
    ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
    const std::int32_t bh = ag_height(ctx) + 10;
    const std::int32_t w1 = confirm.measure_width_with_ctx(ctx);
    const std::int32_t w2 = go.measure_width_with_ctx(ctx);
    const std::int32_t by = next + 12;
    confirm_rect_ = Rect{17, by, w1, bh};
    // 8 points right of the first button: with a width of 60 that one ends at 77 and this one
    // starts at 85.
    go_rect_ = Rect{w1 + 25, by, w2, bh};
    confirm.paint_with_ctx(ctx, confirm_rect_);
    go.paint_with_ctx(ctx, go_rect_);
    ctx.pop_clip();
}

bool NotificationPopup::handle_event(const fw::WindowEvent& event) {
    namespace we = fw::window_event;
    widgets::StyleScope scope(widgets::window_style(owner_));
    if (const auto* up = std::get_if<we::MouseUp>(&event)) {
        const std::int32_t x = up->event.x - 1, y = up->event.y - 1;
        // Copied because the callback may destroy this card, as closing through the manager does,
        // and the id must outlive it.
        const core::SessionId id = id_;
        if (close_rect_.contains(x, y)) {
            hide();
            // Runs a copy of the callback for the same reason: the member would be destroyed in
            // the middle of its own call. Nothing after the call may touch the card's members.
            if (auto cb = on_close) cb(id);
        } else if (confirm_rect_.contains(x, y)) {
            hide();
            if (auto cb = on_confirm) cb(id);
        } else if (go_rect_.contains(x, y)) {
            hide();
            if (auto cb = on_go_to_terminal) cb(id);
        }
        return true;
    }
    if (const auto* move = std::get_if<we::MouseMove>(&event)) {
        const std::int32_t x = move->event.x - 1, y = move->event.y - 1;
        const bool c = close_rect_.contains(x, y), k = confirm_rect_.contains(x, y),
                   g = go_rect_.contains(x, y);
        const bool changed = c != close_hovered_ || k != confirm_hovered_ || g != go_hovered_;
        close_hovered_ = c;
        confirm_hovered_ = k;
        go_hovered_ = g;
        widgets::set_pointer_shape(c || k || g ? widgets::CursorKind::Hand : widgets::CursorKind::Arrow);
        // Redraws only when a hover state flips, not for every movement.
        if (changed && window_) window_->redraw();
        return true;
    }
    if (std::holds_alternative<we::MouseLeave>(event)) {
        close_hovered_ = confirm_hovered_ = go_hovered_ = false;
        if (window_) window_->redraw();
        return true;
    }
    // Presses are taken although the buttons act on release; other kinds of event are left
    // unhandled.
    return std::holds_alternative<we::MouseDown>(event);
}

void NotificationPopup::hide() {
    if (!window_) return;
    // Emptied before the close, so that a nested hide or a late paint finds no window. Calling
    // hide twice is harmless, and place can build a new window afterwards.
    auto w = std::move(*window_);
    window_.reset();
    w.close();
}

void NotificationPopup::repaint() {
    if (window_) window_->redraw();
}

void NotificationPopup::place(WindowId owner, Rect r) {
    // Set before any window exists, since the paint and event handlers look up the style through
    // it.
    owner_ = owner;
    if (!window_) {
        platform::WindowBuilder builder;
        builder.title = "";
        builder.style = platform::WindowStyle::Popup;
        builder.width = kCardWidth;
        builder.height = 142;
        auto built = builder.build();
        if (!built) {
            spdlog::critical("failed to create notification popup window: {}", built.error());
            std::abort();
        }
        window_ = *built;
        // Captures this, so a card must keep its address while its window lives; the manager holds
        // cards by unique_ptr, and growing its vector moves only the pointers.
        window_->set_on_paint([this](const platform::PaintRequest& req) {
            // Has to come before any use of colours or metrics, so that the card takes its owner's
            // style.
            widgets::StyleScope scope(widgets::window_style(owner_));
            auto ctx = DrawContext::begin_recording(req.scale);
            if (!ctx || !window_) return;
            ctx->fill_rect(Rect{0, 0, req.width, req.height}, colors().border);
            paint(*ctx);
            window_->submit_frame(std::move(*ctx).finish_recording(), req.width, req.height);
        });
        window_->set_on_event([this](const fw::WindowEvent& e) { return handle_event(e); });
        window_->hide();
    }
    // Replaces the size the window was built with by the real one before it is shown.
    window_->resize(r.x, r.y, r.w, r.h);
    window_->set_owner_by_id(owner);
    window_->show();
    window_->redraw();
}

// ---- NotificationManager ----------------------------------------------------------------------------

NotificationManager::NotificationManager(WindowId window, std::unique_ptr<CardHost> host)
    : window_(window), host_(host ? std::move(host) : std::make_unique<PlatformCardHost>(window)) {}

// Destroying the visible cards closes their windows.
NotificationManager::~NotificationManager() = default;

std::int32_t NotificationManager::max_visible_for_height(std::int32_t screen_height) {
    // 52 is where the stack starts and 148 is the smallest card, 140, plus the gap of 8. A height
    // of 900 gives 848 / 148, so 5 cards; a tiny screen still gets one.
    return std::max(1, (screen_height - 52) / 148);
}

std::int32_t NotificationManager::compute_max_visible() const {
    return max_visible_for_height(host_->screen_size().h);
}

bool NotificationManager::is_shown(const core::SessionId& id) const {
    return std::any_of(visible_.begin(), visible_.end(), [&](const auto& c) { return c->id() == id; });
}

void NotificationManager::add(const core::TerminalAttention& attention) {
    // A session whose card is already up keeps that card unchanged; the new attention is dropped.
    if (is_shown(attention.session_id)) return;
    if (static_cast<std::int32_t>(visible_.size()) < compute_max_visible()) {
        show(attention);
        restack();
        return;
    }
    // One waiting entry per session: the newest attention replaces an older one.
    auto it = std::find_if(queue_.begin(), queue_.end(),
                           [&](const auto& a) { return a.session_id == attention.session_id; });
    // Replaced in place, so the session keeps its turn in the queue.
    if (it != queue_.end())
        *it = attention;
    else
        queue_.push_back(attention);
}

void NotificationManager::show(const core::TerminalAttention& a) {
    auto card = std::make_unique<NotificationPopup>();
    card->set_data(a.session_id, a.title, a.summary, a.matched_line);
    wire_popup_callbacks(*card);
    visible_.push_back(std::move(card));
}

void NotificationManager::wire_popup_callbacks(NotificationPopup& popup) {
    // Confirm and go only pass the id on. The card has hidden itself by then but holds its slot in
    // the visible list until close_notification is called for its session.
    popup.on_confirm = [this](const core::SessionId& id) {
        if (on_confirm) on_confirm(id);
    };
    popup.on_go_to_terminal = [this](const core::SessionId& id) {
        if (on_go_to_terminal) on_go_to_terminal(id);
    };
    popup.on_close = [this](const core::SessionId& id) {
        // The listener runs before the card is removed. It may call close_notification itself, as
        // the second call then finds no card; it must not destroy the manager, which is used right
        // after.
        if (on_close) on_close(id);
        close_notification(id);
    };
}

// An id without a card is fine: free slots are still filled and the stack placed again. With room
// for 5, 5 visible and 2 queued, closing one shows the older queued attention and leaves one
// waiting.
void NotificationManager::close_notification(const core::SessionId& id) {
    auto it = std::find_if(visible_.begin(), visible_.end(), [&](const auto& c) { return c->id() == id; });
    if (it != visible_.end()) {
        (*it)->hide();
        visible_.erase(it);
    }
    const auto max = compute_max_visible();
    while (static_cast<std::int32_t>(visible_.size()) < max && !queue_.empty()) {
        // Copied, because pop_front destroys the element.
        const auto next = queue_.front();
        queue_.pop_front();
        if (!is_shown(next.session_id)) show(next);
    }
    restack();
}

// Touches only waiting entries; visible cards stay, so no restack is needed.
void NotificationManager::drop_queued_if(const std::function<bool(const core::SessionId&)>& unwanted) {
    std::erase_if(queue_, [&](const core::TerminalAttention& a) { return unwanted(a.session_id); });
}

void NotificationManager::repaint() {
    for (auto& card : visible_)
        card->repaint();
}

void NotificationManager::restack() {
    const std::int32_t screen_w = host_->screen_size().w;
    std::int32_t top = 52;
    for (auto& card : visible_) {
        // The window is one point larger than the card on each side for its border. On a 1600 wide
        // screen it spans 1283 to 1585, 15 short of the edge. Two cards of 140 have tops at 52 and
        // 200, so their windows start at 51 and 199.
        host_->place(*card, Rect{screen_w - 317, top - 1, kCardWidth, card->height() + 2});
        top += card->height() + 8;
    }
}

}  // namespace quarn::app::ui::notification
