#include "app/ui/chat/chat_panel.hpp"

#include <spdlog/spdlog.h>

#include <boost/describe/enum_to_string.hpp>
#include <boost/json/value.hpp>
#include <chrono>

#include "app/app_state/chat_actions.hpp"
#include "app/i18n/chat_time.hpp"
#include "app/i18n/i18n.hpp"
#include "app/ui/post.hpp"
#include "app/widgets/theme/style.hpp"
#include "common/async/task.hpp"
#include "common/async/timer.hpp"
#include "ui/session_persist_state.hpp"

namespace quarn::app::ui::chat {

namespace {

constexpr std::string_view kInputKey = "chat_panel.input_message";
constexpr std::string_view kVisibleKey = "chat_panel.visible";

bool is_unicode_space(char32_t c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0d) || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

// The code point starting at `i` and its length; (0xFFFD, 1) for a broken sequence.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return {0xfffd, 1};
    char32_t c = n == 1 ? b : b & (0x7f >> n);
    for (std::size_t k = 1; k < n; ++k)
        c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    return {c, n};
}

std::string_view trim_unicode(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        const auto [c, n] = decode(s, start);
        if (!is_unicode_space(c)) break;
        start += n;
    }
    std::size_t end = start, i = start;
    while (i < s.size()) {
        const auto [c, n] = decode(s, i);
        i += n;
        if (!is_unicode_space(c)) end = i;
    }
    return s.substr(start, end - start);
}

}  // namespace

std::optional<std::string> chat_text_to_send(std::string_view input) {
    const std::string_view trimmed = trim_unicode(input);
    if (trimmed.empty()) return std::nullopt;
    std::string text(trimmed);
    text.push_back('\r');
    return text;
}

std::vector<std::string> completions_from_history(const std::vector<core::TerminalCommandHistory>& history) {
    std::vector<std::string> out;
    for (const auto& h : history)
        if (!h.command.empty() && h.command.find('\n') == std::string::npos) out.push_back(h.command);
    return out;
}

bool is_send_key(const fw::KeyEvent& e) {
    if (e.key.key != fw::Key::Enter && e.key.key != fw::Key::NumpadEnter) return false;
    return !e.modifiers.ctrl() && !e.modifiers.shift() && !e.modifiers.alt();
}

ChatPanel::ChatPanel() : input_(chat_area::ChatAreaOptions{48, 138, false, "chat.input_placeholder", false}) {
    set_colors(widgets::ThemeColors::for_mode(ThemeModeConfig::Dark, WindowThemeConfig::Amber));
    send_bytes = [](const core::SessionId& session, std::string bytes, bool clear_selection) {
        post_ui(app_state::ui_message::TypeIntoSession{session, std::move(bytes), clear_selection});
    };
    input_.set_autocomplete(completions_);
    run_later = [](std::chrono::milliseconds delay, std::function<void()> task) {
        const auto& runtime = model().runtime;
        if (!runtime) return;
        runtime->spawn([delay, task = std::move(task)]() -> Async<void> {
            co_await common::async::sleep_for(delay);
            task();
        });
    };
}

ChatPanel::~ChatPanel() = default;

void ChatPanel::set_colors(const widgets::ThemeColors& theme) {
    colors_ = ChatColors::from(theme);
    view_.set_colors(theme);
    header_.set_colors(colors_);
    dropdown_.set_colors(colors_);
}

void ChatPanel::insert_text_at_drop(const std::string& text) {
    input_.set_value(input_.value() + text);
    drop_cursor.reset();
}

void ChatPanel::set_conversations(std::vector<ConversationInfo> rows) {
    dropdown_.set_items(std::move(rows));
}

void ChatPanel::sync_conversations() {
    const fw::WindowId window = state().window_id;
    const auto* w = window == fw::WindowId::none() ? nullptr : model().find_window(window);
    const auto* tab = w ? w->active_tab_info() : nullptr;
    std::vector<ConversationInfo> rows;
    if (tab)
        for (const auto& c : tab->ai_conversations)
            rows.push_back(ConversationInfo{c.id, i18n::format_chat_time(c.time), c.brief});
    dropdown_.current_id = tab && tab->ai_conversation_id ? *tab->ai_conversation_id : std::string();
    set_conversations(std::move(rows));
}

void ChatPanel::sync_messages() {
    const fw::WindowId window = state().window_id;
    const auto* w = window == fw::WindowId::none() ? nullptr : model().find_window(window);
    const auto* tab = w ? w->active_tab_info() : nullptr;
    std::vector<ConversationMessage> messages;
    std::optional<std::string> conversation;
    if (tab) {
        conversation = tab->ai_conversation_id;
        for (const auto& m : tab->ai_messages)
            messages.push_back(ConversationMessage::from_record(m));
    }
    view_.set_conversation_messages(model().active_session_id_for_window(window), std::move(conversation),
                                    std::move(messages));
}

void ChatPanel::sync_autocomplete() {
    const auto& s = model();
    const auto session = s.active_session_id();
    const std::string key =
        session ? s.server_key_for_session(*session) : s.terminal_command_history_server_key();
    const auto it = s.command_histories.find(key);
    *completions_ =
        it == s.command_histories.end() ? std::vector<std::string>{} : completions_from_history(it->second);
    input_.invalidate();
}

void ChatPanel::load_conversation(std::string id) {
    const fw::WindowId window = state().window_id;
    const auto session = model().active_session_id_for_window(window);
    if (!session) return;
    post_ui(app_state::ui_message::ChatOpenConversation{window, *session, std::move(id)});
}

void ChatPanel::toggle_dropdown() {
    ChatTitle& title = header_.title();
    if (dropdown_.is_open()) {
        dropdown_.hide();
        return;
    }
    widgets::Popup& popup = dropdown_.popup();
    popup.ensure_window(&widgets::ThemeColors::bg_elevated);
    if (dropdown_.parent_ptr() == nullptr) {
        popup.root().register_child(&dropdown_);
        popup.set_on_dismiss([this] { dropdown_.hide(); });
    }
    dropdown_.set_scroll_offset(0);
    const auto [w, h] = dropdown_.compute_menu_size(title.measure_content_width() + 12);
    dropdown_.rebuild_item_rects();
    dropdown_.arrange(Rect{0, 0, w, h});
    popup.root().arrange(Rect{0, 0, w, h});
    const Rect hf = header_.frame();
    popup.show(state().window_id, hf.x + 12, hf.y + hf.h + 4, static_cast<std::uint32_t>(w),
               static_cast<std::uint32_t>(h));
    title.set_open(true);
}

bool ChatPanel::send_input() {
    const auto text = chat_text_to_send(input_.value());
    // Blank input: the key is taken and the text stays as it is.
    if (!text) return true;
    const auto session = model().active_session_id_for_window(state().window_id);
    // Without a session to type into, the text stays in the input rather than being lost.
    if (!session) return true;
    input_.set_value("");
    view_.set_stick_to_bottom(true);
    view_.scroll_to_bottom_cached();
    view_.invalidate();
    const auto* info = model().session_info(*session);
    const std::string app = info ? info->app.name : std::string();
    const bool extra_cr = !app.empty();
    spdlog::debug("chat send: session={} text_len={} app='{}' app_status={} extra_cr={}",
                  session->to_string(), text->size(), app,
                  info ? boost::describe::enum_to_string(info->app_status, "None") : "None", extra_cr);
    send_bytes(*session, *text, true);
    // An AI tool's prompt takes the first carriage return as a new line of its input; a second one a
    // moment later submits it. That task runs off the UI thread, where the model cannot be reached, so
    // it types through its own clone of the connection.
    if (extra_cr && model().client)
        run_later(std::chrono::milliseconds(100), [client = model().client, session = *session] {
            const bool sent = app_state::type_carriage_return(*client, session);
            spdlog::debug("chat send: delayed extra CR sent={} session={}", sent, session.to_string());
        });
    return true;
}

void ChatPanel::arrange(const Rect& rect) {
    set_frame(rect);
    if (rect.w <= 0 || rect.h <= 0) {
        header_.arrange(Rect{});
        view_.arrange(Rect{});
        input_.arrange(Rect{});
        return;
    }
    const std::int32_t ih = input_.height();
    header_.arrange(Rect{rect.x, rect.y, rect.w, 36});
    view_.arrange(Rect{rect.x, rect.y + 36, rect.w, std::max(rect.h - ih - 52, 0)});
    input_.arrange(Rect{rect.x + 12, rect.y + rect.h - ih - 8, rect.w - 24, ih});
}

void ChatPanel::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (f.w <= 0 || f.h <= 0) return;
    // The window's style is current while it paints: follow its light or dark theme.
    set_colors(widgets::colors());
    ctx.push_clip(f);
    ctx.fill_rect(f, colors_.panel_background);
    ctx.draw_line(f.x, f.y, f.x, f.y + f.h, colors_.border);
    const std::int32_t s = f.y + f.h - input_.height() - 16;
    ctx.draw_line(f.x, s, f.x + f.w, s, colors_.border);
    header_.paint(ctx);
    view_.paint(ctx);
    input_.paint(ctx);
    ctx.pop_clip();
    take_damage();
}

void ChatPanel::register_children() {
    register_child(&header_);
    register_child(&view_);
    register_child(&input_);
    header_.title().on_click = [this] { toggle_dropdown(); };
    dropdown_.on_select = [this](std::string id) { load_conversation(std::move(id)); };
    dropdown_.on_closed = [this] { header_.title().set_open(false); };
    input_.on_text_change = [this] { invalidate(); };
    input_.on_height_change = [this] {
        arrange(frame());
        invalidate();
    };
    input_.key_down_handler = [this](const fw::KeyEvent& e) {
        return is_send_key(e) && send_input() ? EventResult::Consume : EventResult::Bubble;
    };
    view_.request_translation = [this](const std::string& id, const std::string& markdown) {
        const auto session = model().active_session_id_for_window(state().window_id);
        if (!session || !model().client) return false;
        post_ui(app_state::ui_message::TranslateEditorText{state().window_id, view_.state().id, *session, id,
                                                           markdown, std::string()});
        return true;
    };
    header_.register_children();
    input_.register_children();
}

void ChatPanel::handle_event(UIEvent& e) {
    namespace me = app_state::model_event;
    if (holds<me::RecentCommandsChanged>(e)) {
        sync_autocomplete();
    } else if (holds<me::AiConversationsChanged>(e)) {
        sync_conversations();
        invalidate();
    } else if (holds<me::AiConversationMessagesChanged>(e)) {
        sync_messages();
        invalidate();
    } else if (const auto* t = get_if<me::TranslationResult>(e); t && t->component_id == view_.state().id) {
        view_.apply_translation_result(t->message_id, t->translation, t->error);
        // The message keeps its text; why no translation came shows in the window's status line.
        if (t->error)
            post_ui(app_state::ui_message::ShowStatus{
                app_state::StatusMessage{i18n::t_fmt1("chat.translation_failed", *t->error),
                                         state().window_id, app_state::StatusLevel::Error}});
        e.consumed = true;
        return;
    }
    for (UIComponent* child : children()) {
        if (e.consumed) break;
        child->handle_event(e);
    }
}

void ChatPanel::save_state(fw::SessionPersistState& s) {
    s.set(std::string(kInputKey), boost::json::value(input_.value()));
    UIComponent::save_state(s);
}

void ChatPanel::restore_state(const fw::SessionPersistState& s) {
    if (const auto* v = s.get(kVisibleKey); v && v->is_bool()) set_visible(v->as_bool());
    if (const auto* v = s.get(kInputKey); v && v->is_string()) input_.set_value(std::string(v->as_string()));
    UIComponent::restore_state(s);
}

EventResult ChatPanel::on_mouse_up(const MouseEvent& e) {
    for (UIComponent* child : std::initializer_list<UIComponent*>{&header_, &view_, &input_})
        if (child->hit_test(e.x, e.y) && child->enabled() && child->on_mouse_up(e) == EventResult::Consume)
            return EventResult::Consume;
    return EventResult::Bubble;
}

EventResult ChatPanel::on_mouse_move(const MouseEvent& e) {
    const std::initializer_list<UIComponent*> order{&header_, &view_, &input_};
    UIComponent* hit = nullptr;
    for (UIComponent* c : order)
        if (c->hit_test(e.x, e.y) && c->usable()) {
            hit = c;
            break;
        }
    for (UIComponent* c : order) {
        if (c != hit) {
            if (c->mouse_over()) {
                c->set_mouse_over(false);
                if (c->usable()) c->on_mouse_leave();
            }
            continue;
        }
        if (!c->mouse_over()) {
            c->set_mouse_over(true);
            if (c->usable()) c->on_mouse_enter();
        }
        if (c->usable()) {
            const EventResult r = c->on_mouse_move(e);
            if (r != EventResult::Bubble) return r;
        }
    }
    return EventResult::Bubble;
}

}  // namespace quarn::app::ui::chat
