/*
 * Lists installed fonts through fontconfig into two process-wide caches, and turns paths and links
 * into arguments for desktop programs. For fonts, the warm-up thread runs collect_font_lists,
 * which lists, cleans, sorts and deduplicates the names, then stores them; readers get copies
 * under a shared lock and never trigger the listing themselves. The openers check their text first
 * and then go through launch_detached, so true means that the launch was accepted, not that
 * anything appeared on screen.
 */
#include "app/platform/desktop.hpp"

#include <fontconfig/fontconfig.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "app/platform/launch.hpp"
#include "common/async/thread_name.hpp"
#include "common/unicode_trim.hpp"

namespace quarn::app::utils {

namespace {

// An unset fonts means nothing was stored yet; a stored empty list means that fontconfig found
// nothing usable. The mutex guards fonts, with many readers or one writer.
struct Cache {
    std::shared_mutex mutex;
    std::optional<std::vector<std::string>> fonts;
};

Cache& cache_of(FontCache which) {
    // Function-local statics are built on first use, and the language makes that safe when the
    // warm-up thread and a reader arrive together.
    static Cache system;
    static Cache terminal;
    return which == FontCache::System ? system : terminal;
}

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters from b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

bool is_space(char c) {
    // The cast matters for bytes above 127: isspace is undefined for negative values other than
    // EOF.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Whether a font draws text: no colour glyphs (an emoji font), and the Latin letters.
bool draws_text(FcPattern* font) {
    FcBool color = FcFalse;
    // A font without the colour property is kept, while one without a character set is refused
    // below, since nothing then shows that it has letters.
    if (FcPatternGetBool(font, FC_COLOR, 0, &color) == FcResultMatch && color) return false;
    FcCharSet* chars = nullptr;
    if (FcPatternGetCharSet(font, FC_CHARSET, 0, &chars) != FcResultMatch || !chars) return false;
    // The ends of both letter ranges and one digit stand in for the whole set.
    for (const FcChar32 c : {FcChar32{'A'}, FcChar32{'Z'}, FcChar32{'a'}, FcChar32{'z'}, FcChar32{'0'}})
        if (!FcCharSetHasChar(chars, c)) return false;
    return true;
}

// The first family name of every font matching `pattern`; with `text_only`, of those that draw text.
std::set<std::string> list_families(FcPattern* pattern, bool text_only = false) {
    std::set<std::string> names;
    // The listed patterns carry just the properties named here, so draws_text depends on FC_COLOR
    // and FC_CHARSET being in this set.
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, FC_COLOR, FC_CHARSET, nullptr);
    if (!objects) return names;
    if (FcFontSet* fonts = FcFontList(nullptr, pattern, objects)) {
        for (int i = 0; i < fonts->nfont; ++i) {
            if (text_only && !draws_text(fonts->fonts[i])) continue;
            FcChar8* family = nullptr;
            if (FcPatternGetString(fonts->fonts[i], FC_FAMILY, 0, &family) != FcResultMatch || !family)
                continue;
            // The family text belongs to the font set, so it is copied before FcFontSetDestroy
            // frees it.
            std::string name(reinterpret_cast<const char*>(family));
            if (name.empty() || name.front() == '.') continue;
            names.insert(std::move(name));
        }
        FcFontSetDestroy(fonts);
    }
    FcObjectSetDestroy(objects);
    return names;
}

// The set has already removed exact duplicates, but cleaning can create new ones: "B Foo" and
// "Foo" both become "Foo". That is why deduplication runs after cleaning.
std::vector<std::string> cleaned(const std::set<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& name : names) {
        std::string clean = clean_font_name(name);
        if (!clean.empty()) out.push_back(std::move(clean));
    }
    sort_and_dedup_fonts(out);
    return out;
}

bool spawn_detached(const std::vector<std::string>& args, const std::vector<std::string>& fallback = {}) {
    return launch_detached(args, fallback).has_value();
}

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equal_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

std::string file_uri(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            // The high four bits come first: a space, 0x20, gives "%20". With c unsigned, both
            // indexes stay within 0 to 15.
            uri += kHex[c >> 4];
            uri += kHex[c & 15];
        }
    }
    return uri;
}

}  // namespace

std::string clean_font_name(std::string_view name) {
    std::string_view s = common::trim_unicode_whitespace(name);
    // "B I Arial" becomes "I Arial" and then "Arial". "Bitstream" is untouched because no space
    // follows its first letter, and a lone "B" stays because a second character is required.
    while (s.size() >= 2 && (s[0] == 'B' || s[0] == 'I' || s[0] == 'P') && is_space(s[1])) {
        s.remove_prefix(1);
        s = common::trim_unicode_whitespace(s);
    }
    return std::string(common::trim_unicode_whitespace(s));
}

void sort_and_dedup_fonts(std::vector<std::string>& fonts) {
    // Sorting and std::unique must fold case alike, since unique compares neighbours only.
    // Stability decides which spelling survives: given "arial" then "Arial", the first one is
    // kept.
    std::stable_sort(fonts.begin(), fonts.end(), [](const std::string& a, const std::string& b) {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                            [](char x, char y) { return ascii_lower(x) < ascii_lower(y); });
    });
    fonts.erase(std::unique(fonts.begin(), fonts.end(),
                            [](const std::string& a, const std::string& b) {
                                return equal_ignoring_ascii_case(a, b);
                            }),
                fonts.end());
}

FontLists collect_font_lists() {
    FontLists lists;
    // Without fontconfig both lists stay empty, which callers see as no fonts rather than as an
    // error.
    if (!FcInit()) return lists;
    // An empty pattern puts no condition on the fonts, so it matches all of them. Each pattern is
    // owned here and destroyed after its listing.
    if (FcPattern* all = FcPatternCreate()) {
        lists.system = cleaned(list_families(all));
        FcPatternDestroy(all);
    }
    if (FcPattern* mono = FcPatternCreate()) {
        // Terminal cells take text fonts of one advance: a colour emoji font claims that spacing too.
        FcPatternAddInteger(mono, FC_SPACING, FC_MONO);
        lists.terminal = cleaned(list_families(mono, true));
        FcPatternDestroy(mono);
    }
    return lists;
}

std::optional<std::vector<std::string>> cached_fonts(FontCache which) {
    Cache& cache = cache_of(which);
    std::shared_lock lock(cache.mutex);
    // The copy is made while the lock is still held, so the caller can use it freely while a store
    // replaces the list.
    return cache.fonts;
}

void store_cached_fonts(FontCache which, std::vector<std::string> fonts) {
    Cache& cache = cache_of(which);
    std::unique_lock lock(cache.mutex);
    cache.fonts = std::move(fonts);
}

std::vector<std::string> system_fonts() {
    return cached_fonts(FontCache::System).value_or(std::vector<std::string>{});
}

std::vector<std::string> system_terminal_fonts() {
    return cached_fonts(FontCache::Terminal).value_or(std::vector<std::string>{});
}

void spawn_font_cache_warmup() {
    static std::atomic<bool> started{false};
    // exchange lets exactly one caller through, even when several arrive together. The flag stays
    // set if the thread cannot start, so there is no second attempt.
    if (started.exchange(true)) return;
    try {
        std::thread([] {
            common::async::set_current_thread_name("quarn-font-cache");
            FontLists lists = collect_font_lists();
            // The two lists are stored one after the other, so a reader may briefly find the
            // system fonts present and the terminal fonts still missing.
            store_cached_fonts(FontCache::System, std::move(lists.system));
            store_cached_fonts(FontCache::Terminal, std::move(lists.terminal));
        }).detach();
    } catch (const std::system_error&) {
        // The pickers show empty lists.
    }
}

bool is_openable_target(std::string_view target) {
    static constexpr std::array<std::string_view, 15> kSchemes = {
        "https://", "http://",   "ftp://",    "file://", "ssh://", "git://",  "sftp://", "ipfs://",
        "ipns://",  "gemini://", "gopher://", "mailto:", "tel:",   "magnet:", "news:"};
    // The target later becomes a C string argument, which would end at an embedded NUL. Whatever
    // passes the tests below starts with a slash or a known scheme, so xdg-open cannot take it for
    // an option.
    if (target.empty() || target.find('\0') != std::string_view::npos) return false;
    if (target.front() == '/') return true;
    return std::any_of(kSchemes.begin(), kSchemes.end(), [&](std::string_view scheme) {
        return target.size() > scheme.size() && starts_with_ascii_ci(target, scheme);
    });
}

bool open_external_url(std::string_view target) {
    if (!is_openable_target(target)) return false;
    return spawn_detached({"xdg-open", std::string(target)});
}

bool reveal_in_file_explorer(std::string_view path, bool is_folder) {
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return false;
    if (is_folder) return spawn_detached({"xdg-open", std::string(path)});
    const std::size_t slash = path.find_last_of('/');
    // "/home/a.txt" gives "/home"; for "/a.txt" the slash is at 0 and the root is used instead of
    // an empty text. A slash is always found, as the path starts with one.
    const std::string folder(slash == 0 ? std::string_view("/") : path.substr(0, slash));
    // --print-reply makes dbus-send wait for the answer and fail when none comes, and that failure
    // is what starts the fallback on the folder.
    return spawn_detached({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.FileManager1",
                           "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
                           "array:string:" + file_uri(path), "string:"},
                          {"xdg-open", folder});
}

bool open_in_visual_studio_code(std::string_view path) {
    // A leading dash would be read as an option by the program. Unlike the file manager case,
    // relative paths are accepted.
    if (path.empty() || path.front() == '-' || path.find('\0') != std::string_view::npos) return false;
    return spawn_detached({"code", std::string(path)});
}

// Both separators count whatever the platform: "/home/a/" and "C:\a" give "a", while "///" is
// stripped to nothing and yields no value.
std::optional<std::string> last_path_component(std::string_view path) {
    while (!path.empty() && (path.back() == '/' || path.back() == '\\'))
        path.remove_suffix(1);
    const std::size_t sep = path.find_last_of("/\\");
    std::string_view last = sep == std::string_view::npos ? path : path.substr(sep + 1);
    if (last.empty()) return std::nullopt;
    return std::string(last);
}

std::string normalize_path_for_os(std::string_view path, bool posix) {
    std::string converted(path);
    const char from = posix ? '\\' : '/';
    const char to = posix ? '/' : '\\';
    std::replace(converted.begin(), converted.end(), from, to);
    std::string result = converted;
    while (!result.empty() && result.back() == to)
        result.pop_back();
    if (posix) return result.empty() ? "/" : result;
    // In Windows style a path made of separators alone comes back converted but unstripped, so "/"
    // gives "\". "C:/" is stripped to "C:" and regains its backslash below, because a bare drive
    // is not the drive's root.
    if (result.empty()) return converted;
    if (result.size() == 2 && result[1] == ':') result += '\\';
    return result;
}

}  // namespace quarn::app::utils
