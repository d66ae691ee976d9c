/*
 * Asks for the local branch, the remote target and the options of a push, and hands the answer to
 * on_confirm as a PushChoice. The free functions prepare the lists and the default target and turn
 * the remote field into a remote and a refspec; they need no window. show() fills the fields and
 * resets the options, and perform_confirm() resolves what stands in the fields against the branch
 * list kept from show(). The card closes before on_confirm runs. Branch names are compared without
 * regard to ASCII case throughout.
 */
#include "app/ui/git/push_dialog.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "app/i18n/i18n.hpp"
#include "app/widgets/dialogs/dialog_dropdown.hpp"
#include "app/widgets/text/word_lines.hpp"

namespace quarn::app::ui::git {

namespace {

// The lengths are compared first, so std::equal does not read past the end of b. The casts matter
// because std::tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string label(std::string_view key) {
    return std::string(i18n::t(key));
}

// 8 % of the warning colour over the surface, each channel rounded.
Color hint_fill(Color warning, Color surface) {
    auto mix = [](std::uint8_t a, std::uint8_t b) {
        // A warning channel of 200 over a surface of 40 gives 16 + 36.8 = 52.8, rounded to 53.
        return static_cast<std::uint8_t>(std::min(255.0, std::round(a * 0.08 + b * 0.92)));
    };
    return Color::rgba(mix(warning.r(), surface.r()), mix(warning.g(), surface.g()),
                       mix(warning.b(), surface.b()));
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

}  // namespace

// Turns a branch listing into the entries of the remote field: "remotes/origin/main" becomes
// "origin/main". The result is never empty, as "origin" stands in when no entry is left.
std::vector<std::string> push_remote_names(const std::vector<std::string>& remote_branches) {
    std::vector<std::string> out;
    for (std::string_view name : remote_branches) {
        if (name.starts_with("remotes/")) name.remove_prefix(8);
        name = trim(name);
        // Drops pointer entries such as "origin/HEAD -> origin/main", which name another branch
        // rather than one of their own.
        if (name.empty() || name.find(" -> ") != std::string_view::npos) continue;
        const auto last = name.rfind('/');
        // The same pointer may be listed without its arrow, as "origin/HEAD", so the last path
        // segment is checked as well.
        if (iequals(last == std::string_view::npos ? name : name.substr(last + 1), "HEAD")) continue;
        out.emplace_back(name);
    }
    if (out.empty()) out.emplace_back("origin");
    return out;
}

// Tries origin's branch of the same name, then that of another remote, then a new branch on the
// remote of the first entry with a slash. With "upstream/main" and "fork/dev", the branch "dev"
// gives "fork/dev" and "topic" gives "upstream/topic". Without a slash in the list the first entry
// is returned, or "origin" for an empty list.
std::string default_push_target(const std::vector<std::string>& remotes, std::string_view branch) {
    const std::string origin = "origin/" + std::string(branch);
    for (const auto& r : remotes)
        if (iequals(r, origin)) return r;
    for (const auto& r : remotes) {
        const auto slash = r.find('/');
        // Cut at the first slash, so "origin/feature/x" is compared as "feature/x".
        if (slash != std::string::npos && iequals(std::string_view(r).substr(slash + 1), branch)) return r;
    }
    for (const auto& r : remotes) {
        const auto slash = r.find('/');
        if (slash != std::string::npos) return r.substr(0, slash) + "/" + std::string(branch);
    }
    return remotes.empty() ? std::string("origin") : remotes.front();
}

// Puts the current branch first when the list lacks it, so that the field can select it.
std::vector<std::string> push_local_names(const std::vector<std::string>& local_branches,
                                          std::string_view branch) {
    std::vector<std::string> out = local_branches;
    if (std::none_of(out.begin(), out.end(), [&](const std::string& n) { return iequals(n, branch); }))
        out.insert(out.begin(), std::string(branch));
    return out;
}

// Completes the remote field to "remote/branch" where the list allows it, then splits it at the
// first slash. Local "topic" with "origin/main" gives remote "origin" and refspec "topic:main";
// with "origin/topic" the refspec is just "topic". A bare remote name such as "origin" pushes the
// local branch under its own name.
PushChoice resolve_push(std::string_view local, std::string_view remote_field,
                        const std::vector<std::string>& remote_branches, bool all) {
    const std::string_view r = trim(remote_field);
    auto remote_part = [](std::string_view entry) { return entry.substr(0, entry.find('/')); };
    auto branch_part = [](std::string_view entry) {
        const auto slash = entry.find('/');
        return slash == std::string_view::npos ? std::string_view{} : entry.substr(slash + 1);
    };
    std::string remote_ref(r);
    // Text that equals a remote's name or a whole entry is taken as it is. Without this check a
    // branch named like a remote could take its place in the search below.
    const bool names_remote =
        std::any_of(remote_branches.begin(), remote_branches.end(),
                    [&](std::string_view e) { return iequals(remote_part(e), r) || iequals(e, r); });
    if (!r.empty() && r.find('/') == std::string_view::npos && !names_remote) {
        // A bare branch name: origin's branch of that name, else any remote's.
        const std::string origin = "origin/" + std::string(r);
        auto found = std::find_if(remote_branches.begin(), remote_branches.end(),
                                  [&](std::string_view e) { return iequals(e, origin); });
        if (found == remote_branches.end())
            found = std::find_if(remote_branches.begin(), remote_branches.end(),
                                 [&](std::string_view e) { return iequals(branch_part(e), r); });
        if (found != remote_branches.end()) remote_ref = *found;
    }
    PushChoice out;
    out.local = std::string(local);
    out.all = all;
    const auto slash = remote_ref.find('/');
    if (slash == std::string::npos) {
        out.remote = remote_ref;
        out.refspec = out.local;
    } else {
        out.remote = remote_ref.substr(0, slash);
        const std::string_view target = std::string_view(remote_ref).substr(slash + 1);
        // A refspec with one name pushes to the branch of the same name; "local:target" is needed
        // when the two differ.
        out.refspec = iequals(target, local) ? out.local : out.local + ":" + std::string(target);
    }
    // Asks for confirmation when the target is a listed branch with a name other than the local
    // one. "topic" to an existing "origin/main" needs it; "topic" to an unlisted "origin/new" does
    // not, nor does a push of all branches.
    out.needs_confirmation = !all && slash != std::string::npos &&
                             !iequals(std::string_view(remote_ref).substr(slash + 1), local) &&
                             std::any_of(remote_branches.begin(), remote_branches.end(),
                                         [&](std::string_view e) { return iequals(e, remote_ref); });
    // Moved last, since the checks above still read it.
    out.remote_ref = std::move(remote_ref);
    return out;
}

// Both fields accept typed text, which is why resolve_push() also has to handle names that are not
// in the list.
PushDialog::PushDialog()
    : FormDialog(label("dialog.cancel"), label("dialog.push")),
      local_(label("dialog.push.field_local"), {}, 0),
      remote_(label("dialog.push.field_remote"), {}, 0),
      all_(label("dialog.push.option_all")),
      lease_(label("dialog.push.option_force_lease")),
      force_(label("dialog.push.option_force")),
      upstream_(label("dialog.push.option_upstream")),
      tags_(label("dialog.push.option_tags")),
      dry_run_(label("dialog.push.option_dry_run")) {
    local_.set_editable();
    remote_.set_editable();
    all_.set_flag("(--all)");
    lease_.set_flag("(--force-with-lease)");
    force_.set_flag("(--force)");
    upstream_.set_flag("(-u)");
    tags_.set_flag("(--tags)");
    dry_run_.set_flag("(--dry-run)");
    // Force and force-with-lease exclude each other; all pushes every branch, so no branch is chosen.
    force_.set_change_callback([this](bool on) {
        // Switching one on clears the other; switching it off leaves the other alone, so both may
        // be off.
        if (on) lease_.checked = false;
        request_redraw();
    });
    lease_.set_change_callback([this](bool on) {
        if (on) force_.checked = false;
        request_redraw();
    });
    all_.set_change_callback([this](bool on) { set_all(on); });
}

// Called for each opening: the dropdowns are attached the first time, while lists, options and
// hint are set anew every time.
void PushDialog::show(WindowId owner, std::int32_t owner_x, std::int32_t owner_y, std::int32_t owner_w,
                      std::int32_t owner_h, std::vector<std::string> locals, std::string_view local,
                      std::vector<std::string> remotes, std::string_view remote) {
    if (!children_registered_) {
        children_registered_ = true;
        widgets::attach_dropdown(dialog_, local_);
        widgets::attach_dropdown(dialog_, remote_);
        // Escape is the open list's to close.
        dialog_.escape_close_filter = [this] { return !local_.is_popup_open() && !remote_.is_popup_open(); };
    }
    cancel_btn_.set_click([this](const MouseEvent&) { hide(); });
    confirm_btn_.set_click([this](const MouseEvent&) { perform_confirm(); });
    // Runs when the dialog window hides, so that open_ and the dropdown lists follow a close that
    // did not start in hide().
    dialog_.on_hide = [this] {
        open_ = false;
        local_.destroy_popup();
        remote_.destroy_popup();
    };

    local_.set_options_preserving_selection(std::move(locals), local);
    // Copied before the next line moves the list away; perform_confirm() needs it to resolve the
    // field.
    remote_branches_ = remotes;
    remote_.set_options_preserving_selection(std::move(remotes), remote);
    (void)local_.take_pending_change();
    (void)remote_.take_pending_change();
    // Options do not carry over from the last opening, so a force push has to be chosen each time.
    for (widgets::Checkbox* box : {&all_, &lease_, &force_, &upstream_, &tags_, &dry_run_})
        box->checked = false;
    // The loop sets the boxes directly, so the fields are enabled here as well; the last opening
    // may have left them disabled by the all option.
    set_all(false);

    auto measuring = DrawContext::new_measuring();
    measuring.set_font(std::nullopt, widgets::metrics().small_font_size, false);
    hint_lines_ = widgets::wrap_words_to_lines(measuring, i18n::t("dialog.push.hint"), kHintWidth);
    // Lines are 16 high with 8 above and below, and an empty hint still counts as one line. Three
    // lines give 64. The rows below the hint are placed by this height, so it is worked out before
    // the window opens.
    hint_height_ = 16 * static_cast<std::int32_t>(std::max<std::size_t>(hint_lines_.size(), 1)) + 16;

    open_window(owner, owner_x, owner_y, owner_w, owner_h, kHeaderHeight,
                {&local_, &remote_, &all_, &lease_, &force_, &upstream_, &tags_, &dry_run_, &cancel_btn_,
                 &confirm_btn_});
    focus_card();
}

// Switches the fields and leaves the checkbox as it is; the caller has already set that.
void PushDialog::set_all(bool all) {
    local_.set_enabled(!all);
    remote_.set_enabled(!all);
    request_redraw();
}

void PushDialog::hide() {
    local_.destroy_popup();
    remote_.destroy_popup();
    open_ = false;
    release_card_focus();
    dialog_.hide();
}

// The fields and boxes are read before hide(), and the callback runs after it, so the handler
// finds this card closed when it opens something of its own, such as a confirmation.
void PushDialog::perform_confirm() {
    PushChoice choice = resolve_push(local_.value(), remote_.value(), remote_branches_, all_.checked);
    choice.force = force_.checked;
    choice.force_with_lease = lease_.checked;
    choice.set_upstream = upstream_.checked;
    choice.tags = tags_.checked;
    choice.dry_run = dry_run_.checked;
    hide();
    if (on_confirm) {
        // Calling a copy keeps the callable alive if the handler assigns on_confirm anew.
        auto cb = on_confirm;
        cb(choice);
    }
}

// Rows are 24 high. The hint box starts at 188, below the force row that ends at 184, and the
// remaining rows follow 4 below it: with a hint 48 high it ends at 236 and the upstream row starts
// at 240.
void PushDialog::sync_children_data() {
    local_.arrange(Rect{20, 50, 164, 50});
    remote_.arrange(Rect{196, 50, 164, 50});
    all_.arrange(Rect{18, 112, 344, 24});
    lease_.arrange(Rect{18, 136, 344, 24});
    force_.arrange(Rect{18, 160, 344, 24});
    upstream_.arrange(Rect{18, 192 + hint_height_, 344, 24});
    tags_.arrange(Rect{18, 216 + hint_height_, 344, 24});
    dry_run_.arrange(Rect{18, 240 + hint_height_, 344, 24});
    cancel_btn_.arrange(cancel_btn_frame());
    confirm_btn_.arrange(confirm_btn_frame());
}

void PushDialog::paint(DrawContext& ctx) {
    if (!open_) return;
    const ThemeColors& c = colors();
    ctx.push_clip(frame());
    paint_card(ctx, i18n::t("dialog.push"), Rect{20, 20, 340, 18});
    ctx.fill_rounded_rect(Rect{18, 188, 344, hint_height_}, widgets::metrics().field_radius,
                          hint_fill(c.warning, c.bg_elevated));
    ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
    ctx.set_text_color(c.warning);
    // Starts 8 below the top of the box at 188, matching the padding counted in hint_height_.
    for (std::size_t i = 0; i < hint_lines_.size(); ++i)
        ctx.draw_text_ex(hint_lines_[i], Rect{28, 196 + 16 * static_cast<std::int32_t>(i), 324, 16}, 0);
    widgets::finish_paint(*this);
    ctx.pop_clip();
    // Painted after the card's clip is gone. The dropdowns come last, so they lie on top wherever
    // they overlap another child.
    for (UIComponent* child :
         std::initializer_list<UIComponent*>{&all_, &lease_, &force_, &upstream_, &tags_, &dry_run_,
                                             &cancel_btn_, &confirm_btn_, &local_, &remote_})
        child->paint(ctx);
}

EventResult PushDialog::on_key_down(const fw::KeyEvent& e) {
    if (e.key.key == fw::Key::Escape) {
        // With a list open, Escape is passed on so that it closes the list and not the dialog, the
        // same rule as in escape_close_filter. Otherwise Escape is consumed here.
        if (local_.is_popup_open() || remote_.is_popup_open()) return EventResult::Bubble;
        if (open_) hide();
        return EventResult::Consume;
    }
    return EventResult::Bubble;
}

EventResult PushDialog::on_mouse_up(const MouseEvent& e) {
    // A child gets the release first. If none takes it, a release outside the card closes the
    // dialog and one inside does nothing.
    if (release_on_child(e)) return EventResult::Consume;
    if (!hit_test(e.x, e.y) && open_) hide();
    return EventResult::Consume;
}

}  // namespace quarn::app::ui::git
