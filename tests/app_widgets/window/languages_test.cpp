// The main window in every language, drawn with the real fonts and read from its recorded drawing:
// no label is wider than the box it is drawn in (a server button cut to "ローカ"), and no label drawn
// in another language is one of the English window's that the catalogue does not keep in English
// (a "SCREENS" written into the code). The window shows a tab, and its sidebar each of its tabs.
// And a turn to the dark theme reaches the sidebar's Debug tab.

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "app/i18n/i18n.hpp"
#include "app_widgets/window/support.hpp"
#include "ui/platform/fonts.hpp"

namespace quarn::app::ui::testing {
namespace {

using app_state::LeftPanelTab;

class FrameWindow : public NativeWindow {
public:
    explicit FrameWindow(WindowId id) : id_(id) {}
    WindowId id() const override { return id_; }
    std::pair<std::int32_t, std::int32_t> position() const override { return {100, 100}; }
    Size size() const override { return {1200, 800}; }
    float scale() const override { return 1.0f; }
    bool is_maximized() const override { return false; }
    bool is_fullscreen() const override { return false; }
    void set_fullscreen(bool) override {}
    void show() override {}
    void hide() override {}
    void close() override {}
    void redraw() override {}
    void start_move(std::int32_t, std::int32_t) override {}
    void perform_caption_action(title_bar::CaptionButtonAction) override {}
    void sync_title_bar_height(std::int32_t) override {}
    void clear_interactive_regions() override {}
    void add_interactive_region(Rect) override {}
    void submit_frame(std::vector<fw::DrawCommand> commands, std::int32_t, std::int32_t) override {
        frame = std::move(commands);
    }
    WindowId id_;
    std::vector<fw::DrawCommand> frame;
};

// One label as drawn: its text, its width in its font, and the box it must fit (the clip it is drawn
// in, narrowed by its own rectangle where it has one).
struct Label {
    std::string text;
    float width = 0;
    std::optional<Rect> box;
};

std::optional<Rect> intersect(std::optional<Rect> a, std::optional<Rect> b) {
    if (!a) return b;
    if (!b) return a;
    const std::int32_t x0 = std::max(a->x, b->x), y0 = std::max(a->y, b->y);
    const std::int32_t x1 = std::min(a->x + a->w, b->x + b->w), y1 = std::min(a->y + a->h, b->y + b->h);
    return Rect{x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)};
}

std::vector<Label> labels_of(const std::vector<fw::DrawCommand>& commands) {
    namespace cmd = fw::cmd;
    std::vector<Label> out;
    std::vector<std::optional<Rect>> clips{std::nullopt};
    fw::FontSpec font{std::nullopt, 12.0f, false, false};
    auto& shaper = fw::platform::TextShaper::for_thread();
    const auto add = [&](const std::string& text, std::optional<Rect> own, std::int32_t x) {
        if (text.empty()) return;
        const float width = std::get<0>(shaper.measure(text, font));
        auto box = intersect(clips.back(), own);
        if (box && !own) {  // a text drawn at a point needs the room right of it
            const std::int32_t right = box->x + box->w;
            box->x = x;
            box->w = right - x;
        }
        out.push_back({text, width, box});
    };
    for (const auto& c : commands) {
        std::visit(
            [&](const auto& m) {
                using M = std::decay_t<decltype(m)>;
                if constexpr (std::is_same_v<M, cmd::SetFont>) {
                    font = fw::FontSpec{m.family, m.size, m.bold, m.italic};
                } else if constexpr (std::is_same_v<M, cmd::PushClip> ||
                                     std::is_same_v<M, cmd::PushClipRoundRect>) {
                    clips.push_back(intersect(clips.back(), m.rect));
                } else if constexpr (std::is_same_v<M, cmd::PopClip>) {
                    if (clips.size() > 1) clips.pop_back();
                } else if constexpr (std::is_same_v<M, cmd::DrawTextAt>) {
                    add(m.text, std::nullopt, m.x);
                } else if constexpr (std::is_same_v<M, cmd::DrawText> || std::is_same_v<M, cmd::DrawTextEx>) {
                    add(m.text, m.rect, m.rect.x);
                }
            },
            c);
    }
    return out;
}

bool has_letters(std::string_view text) {
    int letters = 0;
    for (const unsigned char c : text)
        letters += std::isalpha(c) ? 1 : 0;
    return letters >= 2;
}

// Per language, the keys of one of the checker's lists (its keys kept as in English, its keys absent
// on purpose, which show their English text).
std::map<std::string, std::set<std::string>> keys_listed(const std::string& list) {
    std::map<std::string, std::set<std::string>> out;
    std::ifstream in(std::string(QUARN_SOURCE_DIR) + "/tests/app/i18n/data/" + list);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string language, key;
        if (std::getline(fields, language, '\t') && std::getline(fields, key, '\t'))
            out[language].insert(key);
    }
    return out;
}

// Every key of the English template.
std::vector<std::string> catalogue_keys() {
    std::vector<std::string> keys;
    std::ifstream in(std::string(QUARN_SOURCE_DIR) + "/po/app/quarn.pot");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("msgctxt \"") && line.size() > 10)
            keys.push_back(line.substr(9, line.size() - 10));
    return keys;
}

// A file or folder name is the same in every language.
bool names_a_file(std::string_view text) {
    return text.find(' ') == std::string_view::npos && text.find_first_of("./") != std::string_view::npos;
}

// The catalogue's file name of a language ("zh_CN"), as equal_to_english.tsv names it.
std::string catalogue_name(i18n::Locale locale) {
    std::string code(i18n::locale_code(locale));
    if (code == "ZhCn") return "zh_CN";
    if (code == "ZhTw") return "zh_TW";
    for (auto& c : code)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return code;
}

class LanguagesTest : public WindowTest {
protected:
    // The window's labels with its sidebar on each of its tabs, in the current language.
    std::map<LeftPanelTab, std::vector<Label>> draw_window() {
        std::map<LeftPanelTab, std::vector<Label>> out;
        auto& sidebar = manager->root().content_panel().left_panel();
        for (const auto tab : {LeftPanelTab::Recent, LeftPanelTab::Explorer, LeftPanelTab::Search,
                               LeftPanelTab::Git, LeftPanelTab::Debug}) {
            sidebar.tab_bar().set_active_tab(tab);
            sidebar.switch_active_tab(tab);
            manager->root().force_invalidate();
            manager->paint(1200, 800, 1.0f);
            out[tab] = labels_of(native->frame);
        }
        (void)posted();
        return out;
    }
    void TearDown() override {
        manager.reset();
        i18n::set_current_locale(i18n::Locale::En);
        WindowTest::TearDown();
    }
    FrameWindow* native = nullptr;
    std::unique_ptr<WindowManager> manager;
};

TEST_F(LanguagesTest, EveryLanguagesMainWindowFitsItsLabelsAndTranslatesThem) {
    ::quarn::ui::platform::install_text_measurer();  // the model's support installs a fixed one
    add_tab(core::SessionId::new_random(), "1");     // (a title is the user's, in every language)
    i18n::set_current_locale(i18n::Locale::En);
    // One window, its language changed while it is open as the settings do.
    auto window = std::make_unique<FrameWindow>(kWindow);
    native = window.get();
    manager = std::make_unique<WindowManager>(std::move(window));
    {
        auto s = global::instance_mut();
        s->main_window_id = kWindow;
        s->connection_state = app_state::ConnectionState::Connected;
    }
    manager->initial_sync();
    const auto english = draw_window();
    const auto kept = keys_listed("equal_to_english.tsv");
    const auto absent = keys_listed("absent_keys.tsv");
    const auto keys = catalogue_keys();
    ASSERT_GT(keys.size(), 100u);
    for (std::uint8_t n = 0; n < i18n::kLocaleCount; ++n) {
        const auto locale = static_cast<i18n::Locale>(n);
        const std::string language = catalogue_name(locale);
        SCOPED_TRACE(language);
        i18n::set_current_locale(locale);
        const app_state::ModelEvent changed{app_state::model_event::SettingsChanged{}};
        manager->handle_ui_event(changed);
        manager->sync_after_events({&changed});
        // What may read as in English: the texts the catalogue keeps or lacks on purpose, and the words
        // of the language's own texts (a "debug" or an "in" of its sentences).
        std::set<std::string> allowed;
        for (const auto* listed : {&kept, &absent})
            if (const auto k = listed->find(language); k != listed->end())
                for (const auto& key : k->second)
                    if (const auto text = i18n::en::translate(key)) allowed.insert(std::string(*text));
        for (const auto& key : keys) {
            std::istringstream words{std::string(i18n::t(key))};
            for (std::string word; words >> word;)
                allowed.insert(word);
        }
        for (const auto& [tab, labels] : draw_window()) {
            SCOPED_TRACE(std::string(app_state::debug_name(tab)) + " tab of the sidebar");
            std::set<std::string> english_texts;
            for (const auto& label : english.at(tab))
                english_texts.insert(label.text);
            for (const auto& label : labels) {
                if (label.box) {
                    EXPECT_LE(label.width, static_cast<float>(label.box->w) + 0.5f)
                        << "\"" << label.text << "\" is cut: " << label.width << " wide in a box of "
                        << label.box->w << " at x " << label.box->x << ", y " << label.box->y;
                }
                if (locale != i18n::Locale::En && has_letters(label.text) &&
                    english_texts.contains(label.text) && !names_a_file(label.text)) {
                    EXPECT_TRUE(allowed.contains(label.text)) << "\"" << label.text << "\" is not translated";
                }
            }
        }
    }
}

TEST_F(LanguagesTest, ATurnToTheDarkThemeReachesTheDebugTab) {
    add_tab(core::SessionId::new_random(), "1");
    auto window = std::make_unique<FrameWindow>(kWindow);
    native = window.get();
    manager = std::make_unique<WindowManager>(std::move(window));
    global::instance_mut()->main_window_id = kWindow;
    manager->initial_sync();
    auto& sidebar = manager->root().content_panel().left_panel();
    sidebar.tab_bar().set_active_tab(LeftPanelTab::Debug);
    sidebar.switch_active_tab(LeftPanelTab::Debug);
    const auto background = [&] {
        manager->root().arrange(Rect{0, 0, 1200, 800});
        manager->root().force_invalidate();
        manager->paint(1200, 800, 1.0f);
        std::optional<Color> found;
        for (const auto& c : native->frame)
            if (const auto* fill = std::get_if<fw::cmd::FillRect>(&c);
                fill && fill->rect == sidebar.debug_panel().frame())
                found = fill->color;
        return found;
    };
    global::instance_mut()->theme_mode = ThemeModeConfig::Light;
    manager->handle_ui_event(app_state::model_event::SettingsChanged{});
    const Color light = theme_colors_of(*global::instance()).bg;
    ASSERT_EQ(background(), light) << "the Debug tab's background in the light theme";
    global::instance_mut()->theme_mode = ThemeModeConfig::Dark;
    manager->handle_ui_event(app_state::model_event::SettingsChanged{});
    const Color dark = theme_colors_of(*global::instance()).bg;
    ASSERT_NE(dark, light);
    EXPECT_EQ(background(), dark) << "the Debug tab stayed light in the dark theme";
}

}  // namespace
}  // namespace quarn::app::ui::testing
