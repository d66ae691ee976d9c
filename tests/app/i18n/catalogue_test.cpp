// The checks every compiled text table must pass, and the English table against the numbers of its key
// set. A language's own data (absent keys, texts whose markers may move) lives in data/.

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/i18n/i18n.hpp"
#include "app/i18n/tables.hpp"

namespace quarn::app::i18n {

// The table of data/byte_exact.po.
namespace byte_exact {
// These two signatures are repeated here by hand, so they have to follow the definitions of the
// byte_exact table when those change.
std::span<const TableEntry> entries();
std::optional<std::string_view> translate(std::string_view key);
}  // namespace byte_exact

namespace {

// The catalogue of each Locale, by Locale number.
constexpr std::array<std::string_view, kLocaleCount> kCatalogues = {
    "zh_CN", "zh_TW", "en", "ko", "ja", "de", "fr", "es", "pt",
    "nl",    "ru",    "pl", "uk", "vi", "th", "ms", "id", "ar",
};

// What the two files of data/ say about one language. The defaults describe a complete table whose
// markers stand in English order, so a check is relaxed just where a row asks for it.
struct LanguageData {
    // Set by rows of absent_keys.tsv alone. A language named only in free_marker_order.tsv also
    // gets a record, and this flag keeps that record from passing as listed.
    bool listed = false;
    bool untranslated = false;  // "*" in absent_keys.tsv: every key is absent
    // The transparent comparator lets check_table look up a string_view without building a string.
    std::set<std::string, std::less<>> absent;
    // Frees the order of the markers for all keys of the language. How often each marker appears
    // is still checked.
    bool any_marker_order = false;
    std::set<std::string, std::less<>> free_marker_order;
};

// Rows of "language<TAB>key"; lines starting with '#' are comments.
std::vector<std::pair<std::string, std::string>> read_rows(const std::string& name) {
    std::ifstream in(std::string(QUARN_I18N_DATA_DIR) + "/" + name);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
    // return one. After a failed open the loop reads nothing and the caller gets no rows.
    EXPECT_TRUE(in) << name;
    std::vector<std::pair<std::string, std::string>> rows;
    std::string line;
    while (std::getline(in, line)) {
        // The empty test comes first because front() on an empty string is undefined.
        if (line.empty() || line.front() == '#') continue;
        // The first tab splits the row, so a later tab would stay in the key. Nothing is trimmed:
        // a trailing space also becomes part of the key and would then match no entry.
        auto tab = line.find('\t');
        EXPECT_NE(tab, std::string::npos) << name << ": " << line;
        // A row without a tab has been reported just above. It is left out and the rest of the
        // file is still read, so one run shows all such rows.
        if (tab != std::string::npos) rows.emplace_back(line.substr(0, tab), line.substr(tab + 1));
    }
    return rows;
}

// Merges both files into one record per language. The first row of a language creates its record
// and later rows, from either file, add to it.
std::map<std::string, LanguageData, std::less<>> read_language_data() {
    std::map<std::string, LanguageData, std::less<>> data;
    for (auto& [language, key] : read_rows("absent_keys.tsv")) {
        auto& entry = data[language];
        entry.listed = true;
        // Three kinds of row: "*" marks the whole language untranslated, "-" lists it without
        // naming an absent key, and other values name one absent key. A complete language
        // therefore still needs its "-" row.
        if (key == "*") {
            entry.untranslated = true;
        } else if (key != "-") {
            entry.absent.insert(key);
        }
    }
    // "-" has no special meaning in this file, and listed is left alone, so these rows cannot
    // stand in for a missing line in absent_keys.tsv.
    for (auto& [language, key] : read_rows("free_marker_order.tsv")) {
        auto& entry = data[language];
        if (key == "*") {
            entry.any_marker_order = true;
        } else {
            entry.free_marker_order.insert(key);
        }
    }
    return data;
}

// The markers of a text in the order they appear.
std::vector<std::string_view> markers(std::string_view text) {
    // The results are views into text, so the caller has to keep the text alive while it uses
    // them.
    std::vector<std::string_view> found;
    for (std::size_t at = 0; (at = text.find('{', at)) != std::string_view::npos;) {
        // substr cuts at the end of the text, so a final "{1" gives two characters that match no
        // marker.
        std::string_view marker = text.substr(at, 3);
        if (marker == "{0}" || marker == "{1}" || marker == "{2}") {
            found.push_back(marker);
            at += 3;
        } else {
            // Moves one byte, not three, so that a marker inside doubled braces is found. In
            // "stash@{{0}}" the brace at 6 gives "{{0", which is no marker, and the one at 7 gives
            // "{0}".
            ++at;
        }
    }
    return found;
}

// Every broken rule of one language's table, each naming the language and the key.
std::vector<std::string> check_table(std::string_view language, std::span<const TableEntry> table,
                                     std::span<const TableEntry> english, const LanguageData& data) {
    // Problems are collected instead of reported through gtest, which lets the checker test below
    // feed in broken tables and inspect the result.
    std::vector<std::string> problems;
    auto problem = [&](std::string_view key, std::string_view what) {
        problems.push_back(std::string(language) + ": key `" + std::string(key) + "` " + std::string(what));
    };
    std::map<std::string_view, std::string_view> english_texts;
    for (const auto& entry : english)
        english_texts.emplace(entry.key, entry.text);
    // Serves twice: a failed insert shows a duplicate, and the finished set shows which English
    // keys are missing.
    std::set<std::string_view> keys;
    for (const auto& entry : table) {
        // A duplicate still runs through the checks below, so a fault in its text is reported as
        // well.
        if (!keys.insert(entry.key).second) problem(entry.key, "appears twice");
        auto source = english_texts.find(entry.key);
        if (source == english_texts.end()) {
            problem(entry.key, "is not in the English table");
            // Without an English text there are no markers to compare with, so an unknown key
            // yields this one problem.
            continue;
        }
        // For an untranslated language each entry with an English key is a problem here, so its
        // table has to be empty to pass.
        if (data.untranslated || data.absent.contains(entry.key))
            problem(entry.key, "is translated but listed as absent in absent_keys.tsv");
        if (entry.text.empty()) problem(entry.key, "has an empty text");
        if (entry.text.find_first_of("\n\r") != std::string_view::npos)
            problem(entry.key, "has a line break");
        if (entry.text.find('\t') != std::string_view::npos) problem(entry.key, "has a tab");
        auto own = markers(entry.text);
        auto wanted = markers(source->second);
        for (std::string_view marker : {"{0}", "{1}", "{2}"}) {
            // Counts are compared marker by marker. For "{0} Dateien" against an English text with
            // one {0} and one {1}, {0} agrees and {1} gives have 0, need 1.
            auto have = std::count(own.begin(), own.end(), marker);
            auto need = std::count(wanted.begin(), wanted.end(), marker);
            if (have != need)
                problem(entry.key, std::string(marker) + " appears " + std::to_string(have) +
                                       " times, in English " + std::to_string(need));
        }
        // Order is judged only when both texts hold the same markers equally often, so a dropped
        // or doubled marker is not reported a second time as moved. {1},{0} against {0},{1} is a
        // permutation but not equal, and is reported unless the data allows it.
        if (std::is_permutation(own.begin(), own.end(), wanted.begin(), wanted.end()) && own != wanted &&
            !data.any_marker_order && !data.free_marker_order.contains(entry.key))
            problem(entry.key, "moves its markers, which free_marker_order.tsv does not allow");
    }
    // An untranslated language has no list of absent keys to compare with, so this pass would
    // report the whole English table.
    if (!data.untranslated) {
        for (const auto& entry : english) {
            if (!keys.contains(entry.key) && !data.absent.contains(entry.key))
                problem(entry.key, "is missing and not listed as absent in absent_keys.tsv");
        }
    }
    return problems;
}

// Comparing this text with "" makes gtest print all problems of a language in a single failure.
std::string joined(const std::vector<std::string>& problems) {
    std::string out;
    for (const auto& line : problems)
        out += line + "\n";
    return out;
}

TEST(Catalogues, EveryLanguageTablePassesItsChecks) {
    const auto data = read_language_data();
    const auto english = table_entries(Locale::En);
    std::set<std::string, std::less<>> languages;
    for (std::size_t index = 0; index < kLocaleCount; ++index) {
        const auto locale = static_cast<Locale>(index);
        // English is what the others are measured against. It is also left out of languages, so a
        // data row for "en" fails the last loop as unknown.
        if (locale == Locale::En) continue;
        const std::string_view language = kCatalogues[index];
        languages.insert(std::string(language));
        auto it = data.find(language);
        // ASSERT, because the next line dereferences it. The test ends at the first unlisted
        // language.
        ASSERT_TRUE(it != data.end() && it->second.listed) << language << " has no line in absent_keys.tsv";
        EXPECT_EQ(joined(check_table(language, table_entries(locale), english, it->second)), "");
    }
    // The opposite direction: a misspelled language name in the data files would otherwise be read
    // and never used.
    for (const auto& [language, _] : data)
        EXPECT_TRUE(languages.contains(language)) << "data for an unknown catalogue " << language;
}

TEST(Catalogues, CheckerNamesTheLanguageAndKeyOfEachBrokenRule) {
    const auto english = table_entries(Locale::En);
    LanguageData translated;  // a fully translated language with no absent keys
    translated.listed = true;
    struct Case {
        std::string_view rule;
        std::string_view key;
        std::optional<std::string_view> text;  // none: the key is dropped
        std::string_view message;
    };
    const Case cases[] = {
        {"missing key", "tab_menu.rename", std::nullopt, "is missing"},
        {"extra key", "tab_menu.no_such_entry", "Umbenennen", "is not in the English table"},
        {"dropped {1}", "rebase.banner.progress", "{0} Dateien", "{1} appears 0 times, in English 1"},
        {"doubled {0}", "status.connected", "{0} {0}", "{0} appears 2 times, in English 1"},
        {"moved markers", "rebase.done.title", "{1} ← {0}", "moves its markers"},
        {"newline", "git.stage", "Stage\nnow", "has a line break"},
        {"tab", "git.stage", "Stage\tnow", "has a tab"},
        {"empty text", "git.stage", "", "has an empty text"},
    };
    // Each case is the English table with one entry changed, dropped or added, so exactly one rule
    // is broken.
    for (const auto& c : cases) {
        // Holds the replacement text for as long as the table is checked. A deque keeps references
        // to its elements valid when another is added at the end.
        std::deque<std::string> texts;
        std::vector<TableEntry> table;
        bool replaced = false;
        for (const auto& entry : english) {
            if (entry.key == c.key) {
                replaced = true;
                if (c.text) table.push_back({entry.key, texts.emplace_back(*c.text)});
            } else {
                table.push_back(entry);
            }
        }
        // Reached when the key is not an English one, as with tab_menu.no_such_entry. Such a case
        // has to carry a text, since it is dereferenced here.
        if (!replaced) table.push_back({c.key, texts.emplace_back(*c.text)});
        auto problems = check_table("de", table, english, translated);
        // Exactly one problem shows that one mistake does not set off a second rule. ASSERT also
        // protects problems[0] below.
        ASSERT_EQ(problems.size(), 1U) << c.rule << "\n" << joined(problems);
        // Finding the text at position 0 is a prefix test, so the table above may give just the
        // start of a message.
        EXPECT_EQ(problems[0].find("de: key `" + std::string(c.key) + "` " + std::string(c.message)), 0U)
            << c.rule << ": " << problems[0];
    }
    // A key listed absent yet translated, and the moved markers that the language's data allows.
    LanguageData listed = translated;
    listed.absent.insert("git.stage");
    EXPECT_EQ(joined(check_table("de", english, english, listed)),
              "de: key `git.stage` is translated but listed as absent in absent_keys.tsv\n");
    // The English entries are const, so the change is made in a copy.
    std::vector<TableEntry> moved(english.begin(), english.end());
    for (auto& entry : moved)
        if (entry.key == "rebase.done.title") entry.text = "{1} ← {0}";
    // The same text is reported as moved in the cases above. Here the listed key alone makes it
    // pass.
    LanguageData free_order = translated;
    free_order.free_marker_order.insert("rebase.done.title");
    EXPECT_EQ(joined(check_table("de", moved, english, free_order)), "");
}

TEST(Catalogues, TextsPassThePipelineByteForByte) {
    // Trailing spaces, U+200E, typographic and escaped quotes, doubled braces, backslashes.
    const std::pair<std::string_view, std::string_view> texts[] = {
        {"rebase.banner.conflict_applying", "Konflikt beim Anwenden "},
        {"rebase.banner.progress", "\u200E{1} / {0} ملفات"},
        {"rebase.skip.body", "„{0}“ wird verworfen, nicht \"{1}\"."},
        {"git.stash_pop_message", "stash@{{0}} anwenden und entfernen?"},
        {"file_menu.copy_path", "C:\\Pfad\\{0} … ✓"},
    };
    for (const auto& [key, text] : texts)
        EXPECT_EQ(byte_exact::translate(key), std::optional(text)) << key;
    // An empty translation and a fuzzy one are not built.
    EXPECT_EQ(byte_exact::translate("git.stage"), std::nullopt);
    EXPECT_EQ(byte_exact::translate("git.unstage"), std::nullopt);
    // An equal size shows that the two skipped translations left no entry behind and that nothing
    // else was built.
    EXPECT_EQ(byte_exact::entries().size(), std::size(texts));
}

TEST(EnglishTable, HoldsTheKeySetItsNumbersDescribe) {
    const auto english = table_entries(Locale::En);
    // The catalogue's 420 keys, the 15 of the search panel and its AI view, the 5 of the debug tab's
    // placeholder and screen bar and of a failed translation, and the 2 notes of a diagram's layout.
    ASSERT_EQ(english.size(), 442U);
    // The counts add up to the 442 asserted above, so a new key changes the total, one count here
    // and one segment count below. lookup_test.cpp asserts the same total.
    const std::map<std::string_view, int> prefixes = {
        {"rebase", 109},       {"git", 41},        {"dialog", 34},         {"settings", 30},
        {"terminal_menu", 24}, {"git_menu", 22},   {"status", 22},         {"file_menu", 19},
        {"transfer", 17},      {"chat", 12},       {"server_manager", 10}, {"tab_menu", 8},
        {"editor_menu", 7},    {"search", 15},     {"ai_search", 7},       {"chat_menu", 6},
        {"left_panel", 6},     {"recent", 5},      {"host_menu", 5},       {"connection", 4},
        {"server_menu", 4},    {"git_history", 3}, {"file_list", 3},       {"file", 3},
        {"group", 3},          {"translate", 2},   {"explorer", 2},        {"tab", 2},
        {"notification", 2},   {"screen_bar", 3},  {"debug", 3},           {"toggle", 2},
        {"profile_menu", 1},   {"encoding", 1},    {"breadcrumbs", 1},     {"file_editor", 1},
        {"dock_menu", 1},      {"markdown", 2},
    };
    std::map<std::string_view, int> prefix_counts;
    std::map<int, int> segment_counts;
    int with_0 = 0, with_1 = 0, with_2 = 0;
    std::vector<std::string_view> trailing_space;
    for (const auto& [key, text] : english) {
        EXPECT_GE(key.size(), 9U) << key;
        EXPECT_LE(key.size(), 36U) << key;
        for (char c : key)
            EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.') << key;
        // The prefix ends at the first dot, so "git.stage" counts for "git" and a "git_menu." key
        // for "git_menu". A key without a dot would count under its full name.
        ++prefix_counts[key.substr(0, key.find('.'))];
        // Segments are dots plus one: "rebase.banner.progress" has two dots and three segments.
        ++segment_counts[static_cast<int>(std::count(key.begin(), key.end(), '.')) + 1];
        // Adds 1 for a text that holds the marker, however often it does. A text with {0} and {1}
        // counts in both totals.
        with_0 += text.find("{0}") != std::string_view::npos;
        with_1 += text.find("{1}") != std::string_view::npos;
        with_2 += text.find("{2}") != std::string_view::npos;
        if (text.ends_with(' ')) trailing_space.push_back(key);
    }
    EXPECT_EQ(prefix_counts, prefixes);
    EXPECT_EQ(segment_counts, (std::map<int, int>{{2, 284}, {3, 146}, {4, 12}}));
    EXPECT_EQ(with_0, 68);
    EXPECT_EQ(with_1, 18);
    EXPECT_EQ(with_2, 2);
    // Tables are ordered by key length first, which would put the 27 bytes of no_changes_in before
    // the 31 of conflict_applying. Sorting gives the alphabetical order expected below.
    std::sort(trailing_space.begin(), trailing_space.end());
    EXPECT_EQ(trailing_space, (std::vector<std::string_view>{"rebase.banner.conflict_applying",
                                                             "rebase.banner.no_changes_in"}));
}

TEST(EnglishTable, TextsAreByteExact) {
    // The typographic characters and the quotes and braces that the catalogue escapes.
    const std::pair<std::string_view, std::string_view> texts[] = {
        {"rebase.banner.conflict_applying", "Conflict applying "},
        {"rebase.banner.empty_hint",
         "This commit introduces no changes on the current base — skip it or abort."},
        {"rebase.progress.preparing", "Preparing…"},
        {"rebase.btn.ai_stop", "✕ Stop"},
        {"rebase.merge.resolved_took", "✓ Resolved — took {0}"},
        {"rebase.banner.ai_summary", "✦ AI summary"},
        {"rebase.skip.body", "\"{0}\" will be discarded and NOT reapplied onto {1}."},
        {"git.stash_pop_message", "Apply stash@{{0}} and remove it from the stash list?"},
        {"dialog.push.subtitle", "{0} → {1}"},
        {"dialog.push.hint",
         "Force overwrites the remote history. Prefer “Force with lease” unless you are certain no one else "
         "has "
         "pushed."},
        {"transfer.summary_active", "{0} active · {1} done"},
        {"settings.linux_context_menu", "Add \"Open with Ostrel Terminal\" to the file manager context menu"},
        {"git.filter_branches", "Filter branches..."},
        {"rebase.raw.markers_left",
         "{0} conflict markers left — resolve or remove every <<<<<<< / ======= / >>>>>>> line before "
         "saving."},
    };
    // Asks the English table directly. t() would return the key itself for a missing entry, while
    // translate gives nullopt.
    for (const auto& [key, text] : texts)
        EXPECT_EQ(en::translate(key), std::optional(text)) << key;
}

}  // namespace
}  // namespace quarn::app::i18n
