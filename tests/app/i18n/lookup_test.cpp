#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "app/i18n/i18n.hpp"
#include "app/i18n/tables.hpp"

// Every allocation of this test program is counted, so that a lookup can show that it made none.
namespace {
std::atomic<std::size_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}
void operator delete(void* block) noexcept {
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}

namespace quarn::app::i18n {
namespace {

class I18n : public ::testing::Test {
protected:
    void TearDown() override { set_current_locale(Locale::En); }
};

TEST_F(I18n, HitsAreViewsIntoTheTablesInEveryLocaleValue) {
    const auto english = table_entries(Locale::En);
    ASSERT_EQ(english.size(), 442U);
    std::vector<std::uint8_t> values;
    for (std::uint8_t value = 0; value < kLocaleCount; ++value)
        values.push_back(value);
    values.push_back(200);
    for (std::uint8_t value : values) {
        set_current_locale_value(value);
        const Locale locale = current_locale();
        const auto own = table_entries(locale);
        for (const auto& entry : english) {
            // The language's own text when its table has the key, else the English one: the same bytes.
            std::string_view expected = entry.text;
            for (const auto& translated : own)
                if (translated.key == entry.key) expected = translated.text;
            const std::string key(entry.key);  // not the table's own bytes
            const std::size_t before = g_allocations.load();
            const std::string_view text = t(key);
            const std::size_t allocations = g_allocations.load() - before;
            EXPECT_EQ(allocations, 0U) << int{value} << " " << key;
            EXPECT_EQ(text.data(), expected.data()) << int{value} << " " << key;
            EXPECT_EQ(text.size(), expected.size()) << int{value} << " " << key;
        }
    }
}

TEST_F(I18n, MissesFallBackToTheKeyItself) {
    for (Locale locale : {Locale::En, Locale::De, Locale::ZhCn}) {
        set_current_locale(locale);
        for (std::string_view key :
             {"Status.Copied", "status.copied ", "status.cop", "status", "no.such.key"})
            EXPECT_EQ(t(key), key) << key;
        EXPECT_EQ(t(""), "");
    }
    // The same unknown key twice gives one retained copy that outlives the argument.
    std::string key = "no.such.key.either";
    std::string_view first = t(key);
    key.assign("overwritten");
    EXPECT_EQ(first, "no.such.key.either");
    EXPECT_EQ(t("no.such.key.either").data(), first.data());
}

TEST_F(I18n, EveryTableFindsEachOfItsEntries) {
    for (std::size_t index = 0; index < kLocaleCount; ++index) {
        const auto locale = static_cast<Locale>(index);
        const auto entries = table_entries(locale);
        for (std::size_t i = 1; i < entries.size(); ++i) {
            const auto& before = entries[i - 1].key;
            const auto& after = entries[i].key;
            EXPECT_TRUE(before.size() < after.size() || (before.size() == after.size() && before < after))
                << locale_code(locale) << ": " << before << " before " << after;
        }
        set_current_locale(locale);
        for (const auto& entry : entries)
            EXPECT_EQ(t(entry.key).data(), entry.text.data()) << locale_code(locale) << ": " << entry.key;
    }
}

TEST_F(I18n, Placeholders) {
    EXPECT_EQ(t_fmt1("status.connected", "wss://h:1"), "Connected to wss://h:1");
    // The first value's "{1}" is filled by the second pass; the second value's "{0}" stays.
    EXPECT_EQ(t_fmt2("rebase.banner.progress", "{1}", "7"), "7 of 7 files need resolution");
    EXPECT_EQ(t_fmt2("rebase.banner.progress", "3", "{0}"), "3 of {0} files need resolution");
    EXPECT_EQ(t_fmt2("status.connection_error", "wss://h:1", ""),
              "Unable to connect to wss://h:1. Start quarn-server first. ");
    // A text with "{2}" takes three replacements, in marker order.
    EXPECT_EQ(replace_marker(t_fmt2("rebase.banner.resolving", "src/a.rs", "2"), "{2}", "5"),
              "Resolving src/a.rs (2 / 5)");
    EXPECT_EQ(t_fmt1("git.stash_drop_message", "2"), "Drop stash@{2}? This cannot be undone.");
    EXPECT_EQ(t_fmt1("rebase.btn.use_side", "{0}"), "Use {0}");  // inserted text is not searched again
    EXPECT_EQ(replace_marker("{0} and {0}", "{0}", "x"), "x and x");
    EXPECT_EQ(t_fmt1("no.such.key", "x"), "no.such.key");
}

TEST_F(I18n, TranslatedLanguagesFillTheirOwnTexts) {
    struct Case {
        Locale locale;
        std::string_view key;
        std::string_view first, second;
        std::string_view expected;
    };
    const Case cases[] = {
        // Keys every one of these tables lacks show English.
        {Locale::De, "translate.tip.title", "", "", "Translation"},
        {Locale::Ar, "terminal_menu.paste_image", "", "", "Paste Image"},
        {Locale::Ms, "dock_menu.new_window", "", "", "New Window"},
        // Japanese and Korean put the total before the count.
        {Locale::Ja, "rebase.banner.progress", "3", "5", "解決が必要なファイル: 5 個中 3 個"},
        {Locale::Ko, "rebase.banner.progress", "3", "5", "해결이 필요한 파일: 5개 중 3개"},
        {Locale::Fr, "status.error", "push", "refusé", "push : refusé"},
        {Locale::De, "status.error", "push", "abgelehnt", "push: abgelehnt"},
        // Korean writes both particle forms whatever is inserted.
        {Locale::Ko, "rebase.done.title", "main", "dev", "브랜치 main이(가) dev 위로 리베이스되었습니다"},
        {Locale::Es, "git.stash_pop_message", "2", "",
         "¿Aplicar stash@{2} y quitarlo de la lista de stashes?"},
        // Traditional Chinese lacks only the dock entry; Simplified Chinese has every key.
        {Locale::ZhTw, "dock_menu.new_window", "", "", "New Window"},
        {Locale::ZhTw, "terminal_menu.paste_image", "", "", "貼上圖片"},
        {Locale::ZhCn, "dock_menu.new_window", "", "", "新建窗口"},
        {Locale::Th, "translate.tip.title", "", "", "Translation"},
        {Locale::Ru, "status.protocol_mismatch", "3", "4",
         "Несовпадение версии протокола: сервер использует 3, этот клиент — 4. Часть функций может не "
         "работать."},
        {Locale::ZhCn, "rebase.banner.progress", "2", "5", "2 / 5 个文件需要解决冲突"},
        // The lookup fills nothing more: a third marker stays for the caller.
        {Locale::Vi, "rebase.ai.hunk_error", "a.rs", "2", "a.rs hunk 2: {2}"},
        {Locale::Pl, "rebase.banner.resolving", "a.rs", "2", "Rozwiązywanie a.rs (2 / {2})"},
    };
    for (const auto& c : cases) {
        set_current_locale(c.locale);
        EXPECT_EQ(t_fmt2(c.key, c.first, c.second), c.expected) << locale_code(c.locale) << " " << c.key;
    }
    // The Arabic hint keeps its one LEFT-TO-RIGHT MARK before "--force"; the banner prefixes keep the
    // trailing space that separates the name drawn after them.
    set_current_locale(Locale::Ar);
    const std::string_view hint = t("rebase.done.force_hint");
    EXPECT_EQ(hint.size(), 140U);
    EXPECT_NE(hint.find("\u200E--force"), std::string_view::npos);
    for (Locale locale :
         {Locale::Ar, Locale::De, Locale::Es, Locale::Fr, Locale::Id, Locale::Ja, Locale::Ko, Locale::Ms}) {
        set_current_locale(locale);
        for (std::string_view key : {"rebase.banner.conflict_applying", "rebase.banner.no_changes_in"}) {
            EXPECT_TRUE(t(key).ends_with(' ')) << locale_code(locale) << " " << key;
            EXPECT_NE(t(key), en::translate(key)) << locale_code(locale) << " " << key;
        }
    }
}

TEST_F(I18n, LocaleFromName) {
    struct Case {
        std::string_view name;
        Locale expected;
    };
    const Case cases[] = {
        {"Deutsch", Locale::De}, {"繁體中文", Locale::ZhTw}, {"العربية", Locale::Ar},
        {"deutsch", Locale::En}, {"Deutsch ", Locale::En},   {"", Locale::En},
        {"System", Locale::En},  {"German", Locale::En},
    };
    for (const auto& c : cases)
        EXPECT_EQ(locale_from_name(c.name), c.expected) << c.name;
    for (std::size_t i = 0; i < kLocaleCount; ++i) {
        auto locale = static_cast<Locale>(i);
        EXPECT_EQ(locale_from_name(kLocaleNames[i]), locale);
        EXPECT_EQ(locale_from_code(locale_code(locale)), locale);
    }
    EXPECT_EQ(locale_from_code("en"), std::nullopt);
}

}  // namespace
}  // namespace quarn::app::i18n
