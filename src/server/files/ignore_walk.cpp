/*
 * Walks a folder tree and hands a visitor the entries that the ignore rules leave, reading folders
 * on a pool while visiting them in order on the calling thread. The constructor loads the rules of
 * the folders above the start and the global excludes. run() then submits a Listing for the start
 * folder; each Listing reads one folder, links its rules to its parent's, filters the entries and
 * submits a Listing per subfolder kept. visit_folder() waits for each Listing before it touches
 * the results, so the visiting order does not depend on which thread finishes first.
 */
#include "server/files/ignore_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "common/unicode_trim.hpp"
#include "server/features/sessions_git_cli.hpp"
#include "server/files/ordered_pool.hpp"
#include "server/files/path_text.hpp"

namespace quarn::server::files {

namespace fs = std::filesystem;
using Match = Gitignore::Match;

// The ignore files of one folder, linked to those of the folder above.
struct IgnoreWalk::Rules {
    // Owning the folder above keeps the whole chain alive, which the plain `repo` pointer relies
    // on.
    std::shared_ptr<const Rules> parent;
    // A walked folder: its path relative to the start folder ("" for the start). A parent of the start
    // folder: the start folder's path relative to it.
    std::string base;
    bool above = false;
    std::optional<Gitignore> dot_ignore;
    std::optional<Gitignore> gitignore;
    std::optional<Gitignore> exclude;
    bool has_git = false;
    const Rules* repo = nullptr;  // the nearest folder holding ".git", this one or above

    // `relative` (to the start folder) as seen from this folder.
    std::string_view relative_to_me(std::string_view relative, std::string& scratch) const {
        // For a start folder /a/b/c, the rules of /a have base "b/c" and see "x/y" as "b/c/x/y". A
        // walked folder with base "src" sees "src/main.c" as "main.c" and must only be asked about
        // paths below itself. The result may point into `scratch`, so it has to be used before the
        // next call with the same one.
        if (above) {
            scratch = relative.empty() ? base : base + "/" + std::string(relative);
            return scratch;
        }
        return base.empty() ? relative : relative.substr(base.size() + 1);
    }
};

namespace {

struct DirEntry {
    std::string name;
    unsigned char type;
};

std::optional<Gitignore> load_if_present(const fs::path& file) {
    auto loaded = Gitignore::load(file.parent_path(), file);
    // An unreadable file and one without rules both count as absent. The root given to load() is
    // the folder holding the file, which for info/exclude is not the folder its rules govern;
    // verdict() therefore makes paths relative itself and calls matched(), not matched_path().
    if (!loaded || loaded->empty()) return std::nullopt;
    return std::move(*loaded);
}

// The exclude file of the repository whose ".git" (a folder, or a file naming it) lies in `dir`.
std::optional<Gitignore> load_exclude(const fs::path& dir, bool git_is_dir) {
    fs::path git_dir = dir / ".git";
    if (!git_is_dir) {
        std::FILE* file = std::fopen(git_dir.c_str(), "re");
        if (file == nullptr) return std::nullopt;
        char line[4096] = {};
        const bool read = std::fgets(line, sizeof line, file) != nullptr;
        std::fclose(file);
        std::string_view text = read ? std::string_view(line) : std::string_view();
        // A ".git" file holds a line such as "gitdir: ../main/.git/worktrees/x". The trim removes
        // the blank after the colon and the line end, and a relative path counts from the folder
        // holding the file.
        if (!text.starts_with("gitdir:")) return std::nullopt;
        text = common::trim_ascii_whitespace(text.substr(7));
        git_dir = fs::path(std::string(text));
        if (git_dir.is_relative()) git_dir = dir / git_dir;
    }
    return load_if_present(git_dir / "info" / "exclude");
}

// Nearest rules first; the verdict of the first that decides.
Match verdict(const IgnoreWalk::Rules* rules, std::string_view relative, bool is_dir,
              const Gitignore* global) {
    // "Nearest" holds within each kind of file only. Across kinds .ignore comes before .gitignore,
    // then the exclude file, then the global one, so an .ignore far above outranks a .gitignore
    // beside the entry. A Whitelist decides just as an Ignore does.
    Match ignore = Match::None, git = Match::None, exclude = Match::None;
    const bool in_repo = rules->repo != nullptr;
    bool past_repo = false;
    std::string scratch;
    for (const auto* r = rules; r != nullptr; r = r->parent.get()) {
        if (ignore == Match::None && r->dot_ignore)
            ignore = r->dot_ignore->matched(r->relative_to_me(relative, scratch), is_dir);
        if (in_repo && !past_repo) {
            if (git == Match::None && r->gitignore)
                git = r->gitignore->matched(r->relative_to_me(relative, scratch), is_dir);
            if (exclude == Match::None && r->exclude)
                exclude = r->exclude->matched(r->relative_to_me(relative, scratch), is_dir);
        }
        // Set after the folder's own rules were asked: the .gitignore at the top of the repository
        // still counts, those above it do not. .ignore files have no such border.
        past_repo = past_repo || r->has_git;
    }
    if (ignore != Match::None) return ignore;
    if (git != Match::None) return git;
    if (exclude != Match::None) return exclude;
    // The global rules count from the top of the repository, not from the start folder.
    if (in_repo && global) return global->matched(rules->repo->relative_to_me(relative, scratch), is_dir);
    return Match::None;
}

bool read_folder(const std::string& path, std::vector<DirEntry>& out) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return false;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        unsigned char type = entry->d_type;
        // Some file systems do not report the type. The lookup does not follow links, so a link
        // stays a link here too, and an entry that vanished meanwhile is left out.
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = S_ISDIR(st.st_mode)   ? DT_DIR
                   : S_ISLNK(st.st_mode) ? DT_LNK
                   : S_ISREG(st.st_mode) ? DT_REG
                                         : DT_UNKNOWN;
        }
        out.push_back(DirEntry{std::string(name), type});
    }
    ::closedir(dir);
    return true;
}

// One folder read and judged: the entries the walk keeps, in the folder's order, and for each folder
// among them its own listing, offered to the pool.
class Listing : public OrderedPool::Task {
public:
    // The names live in one text of the listing: no allocation per entry on one thread and release
    // on another.
    struct Kept {
        // An offset rather than a view, since `names` may move in memory while run() appends to
        // it.
        std::uint32_t name_at;
        std::uint32_t name_size;
        unsigned char type;
        bool marked;
        std::shared_ptr<Listing> folder;  // a folder's own listing
    };

    using Mark = std::function<bool(std::string_view)>;

    Listing(const Gitignore* global, const Mark& mark, std::string shown, std::string real,
            std::string relative, std::size_t depth, std::shared_ptr<const IgnoreWalk::Rules> parent)
        : global_(global),
          mark_(mark),
          shown_(std::move(shown)),
          real_(std::move(real)),
          relative_(std::move(relative)),
          depth_(depth),
          parent_(std::move(parent)) {}

    // The members from here to `names` are filled by run() on the pool. Other code may read them
    // only after pool.wait() on this listing.
    WalkKey key;
    bool readable = false;
    std::vector<Kept> kept;
    std::string names;

    std::size_t depth() const { return depth_; }
    const std::string& shown() const { return shown_; }
    std::string_view name_of(const Kept& item) const {
        return std::string_view(names).substr(item.name_at, item.name_size);
    }

    void run(OrderedPool& pool, unsigned) override {
        std::vector<DirEntry> entries;
        if (!read_folder(real_, entries)) return;
        readable = true;
        auto rules = std::make_shared<IgnoreWalk::Rules>();
        // parent_ is given away here, so run() works once per listing.
        rules->parent = std::move(parent_);
        rules->base = relative_;
        bool has_dot_ignore = false, has_gitignore = false;
        // A pass of its own before any entry is judged: the folder's order is arbitrary, and
        // ".git" may come after ".gitignore" or the files it governs. The flags spare an attempt
        // to open ignore files that are not there.
        for (const auto& entry : entries) {
            if (entry.name == ".git") {
                rules->has_git = true;
                rules->exclude = load_exclude(real_, entry.type == DT_DIR);
            }
            has_dot_ignore = has_dot_ignore || entry.name == ".ignore";
            has_gitignore = has_gitignore || entry.name == ".gitignore";
        }
        // A plain pointer, as a shared one to the folder itself would keep it alive forever.
        rules->repo = rules->has_git ? rules.get() : rules->parent ? rules->parent->repo : nullptr;
        if (has_dot_ignore) rules->dot_ignore = load_if_present(join_path(real_, ".ignore"));
        if (has_gitignore && rules->repo) rules->gitignore = load_if_present(join_path(real_, ".gitignore"));

        std::string child_relative;
        for (auto& entry : entries) {
            if (pool.stopping()) return;
            if (entry.name == ".git") continue;
            child_relative = relative_.empty() ? entry.name : relative_ + "/" + entry.name;
            // A link to a folder is no folder here: rules with a trailing "/" do not apply to it,
            // and it is not entered.
            const bool is_dir = entry.type == DT_DIR;
            const Match match = verdict(rules.get(), child_relative, is_dir, global_);
            if (match == Match::Ignore) continue;
            // Hidden names are dropped unless a rule re-includes them: ".env" is kept only with
            // something like "!.env". ".git" was passed over above and has no such way back.
            if (entry.name.front() == '.' && match != Match::Whitelist) continue;
            // Called from a pool task, so the function must bear calls from the pool's threads.
            const bool marked = mark_ && mark_(entry.name);
            Kept item{static_cast<std::uint32_t>(names.size()), static_cast<std::uint32_t>(entry.name.size()),
                      entry.type, marked, nullptr};
            names += entry.name;
            if (is_dir)
                item.folder = std::make_shared<Listing>(global_, mark_, join_path(shown_, entry.name),
                                                        join_path(real_, entry.name), child_relative,
                                                        depth_ + 1, rules);
            kept.push_back(std::move(item));
        }
        // A child's key is its parent's plus its index among the kept entries, files included:
        // index 2 in the folder with key {0} gives {0, 2}. It must be complete before submit(),
        // because the child builds the keys of its own subfolders from it.
        for (std::uint32_t i = 0; i < kept.size(); ++i) {
            if (!kept[i].folder) continue;
            kept[i].folder->key = key;
            kept[i].folder->key.push_back(i);
            pool.submit(kept[i].folder, kept[i].folder->key);
        }
    }

    // Child listings are not included; each reports its own size.
    std::size_t held_bytes() const override { return kept.size() * sizeof(Kept) + names.size(); }

private:
    const Gitignore* global_;
    // A reference to the function passed to IgnoreWalk::run(), which must outlive every listing
    // still able to run.
    const Mark& mark_;
    std::string shown_;
    std::string real_;
    std::string relative_;
    std::size_t depth_;
    std::shared_ptr<const IgnoreWalk::Rules> parent_;
};

// Visits the kept entries in walk order. False once the walk must stop.
bool visit_folder(OrderedPool& pool, Listing& listing,
                  const std::function<WalkStep(const IgnoreWalkEntry&)>& visit) {
    pool.wait(listing);
    pool.consumed(listing);
    // A folder that cannot be read counts as empty and does not end the walk; its own entry was
    // already visited.
    if (!listing.readable) return true;
    std::string path = listing.shown();
    // A start at "/" already ends in the separator, giving "/etc" and not "//etc".
    if (path.empty() || path.back() != '/') path += '/';
    const std::size_t folder_size = path.size();
    for (auto& item : listing.kept) {
        const bool is_dir = item.type == DT_DIR;
        const auto name = listing.name_of(item);
        path.resize(folder_size);
        path += name;
        const WalkStep step =
            visit(IgnoreWalkEntry{path, name, is_dir, item.type == DT_LNK, listing.depth() + 1, item.marked});
        if (step == WalkStep::Stop) return false;
        // On SkipFolder the child's listing is not waited for, though the pool may have read it
        // already.
        if (is_dir && step != WalkStep::SkipFolder && !visit_folder(pool, *item.folder, visit)) return false;
        // Gives up the subtree's listing as soon as it is visited, so results do not pile up until
        // the end of the walk.
        item.folder.reset();
    }
    return true;
}

}  // namespace

std::optional<fs::path> global_excludes_file() {
    // --type=path makes git expand a leading "~/". When the setting is absent the command fails,
    // and git's default places below apply. The path returned need not exist; the constructor
    // treats a missing file as no rules.
    auto configured =
        features::git::run("/", {"config", "--global", "--type=path", "--get", "core.excludesFile"});
    if (configured && configured->success()) {
        const auto text = common::trim_ascii_whitespace(configured->out);
        if (!text.empty()) return fs::path(std::string(text));
    }
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config != '\0')
        return fs::path(config) / "git" / "ignore";
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        return fs::path(home) / ".config" / "git" / "ignore";
    return std::nullopt;
}

IgnoreWalk::IgnoreWalk(fs::path root) : root_(std::move(root)) {
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(root_, ec);
    // The parents from the top down, each linked to the one above it.
    std::vector<fs::path> parents;
    // For /a/b this collects /a and then /. The start folder is left out because its Listing loads
    // its own rules.
    for (fs::path dir = ec ? root_ : real; dir.has_relative_path();) {
        dir = dir.parent_path();
        parents.push_back(dir);
    }
    std::shared_ptr<Rules> above;
    // Top first, as each folder takes over `repo` from the one above, and that decides whether its
    // .gitignore is loaded at all.
    for (auto it = parents.rbegin(); it != parents.rend(); ++it) {
        auto rules = std::make_shared<Rules>();
        rules->parent = above;
        rules->above = true;
        rules->base = fs::relative(ec ? root_ : real, *it, ec).string();
        struct stat st {};
        if (::lstat((*it / ".git").c_str(), &st) == 0) {
            rules->has_git = true;
            rules->exclude = load_exclude(*it, S_ISDIR(st.st_mode));
        }
        rules->repo = rules->has_git ? rules.get() : above ? above->repo : nullptr;
        rules->dot_ignore = load_if_present(*it / ".ignore");
        if (rules->repo) rules->gitignore = load_if_present(*it / ".gitignore");
        above = std::move(rules);
    }
    above_ = std::move(above);
    if (auto file = global_excludes_file()) global_ = load_if_present(*file);
}

IgnoreWalk::~IgnoreWalk() = default;

void IgnoreWalk::run(const std::function<WalkStep(const IgnoreWalkEntry&)>& visit, unsigned threads,
                     const std::function<bool(std::string_view name)>& mark) {
    const std::string shown = root_.string();
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(root_, ec);
    // With a trailing slash, as in "/a/b/", the file name is empty and "b" comes from the parent
    // path.
    const std::string name =
        root_.filename().empty() ? root_.parent_path().filename().string() : root_.filename().string();
    // The start folder is visited at depth 0 without asking any rule, so a hidden or ignored
    // folder can still be walked when named directly. Anything but Continue ends the walk here,
    // before a pool exists.
    const WalkStep step = visit(IgnoreWalkEntry{shown, name, true, false, 0, mark && mark(name)});
    if (step != WalkStep::Continue) return;
    OrderedPool pool(threads == 0 ? walk_threads() : threads);
    // Entries are shown under the root as the caller spelled it, but read through the resolved
    // path.
    auto top = std::make_shared<Listing>(global_ ? &*global_ : nullptr, mark, shown,
                                         (ec ? root_ : real).string(), "", 0, above_);
    pool.submit(top, top->key);
    visit_folder(pool, *top, visit);
    // After a Stop, listings may still be queued or running, and they use `mark` and the global
    // rules.
    pool.stop();
}

}  // namespace quarn::server::files
