#include "app/ui/git/push_dialog.hpp"

#include <algorithm>
#include <cctype>

namespace quarn::app::ui::git {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

}  // namespace

std::vector<std::string> push_remote_names(const std::vector<std::string>& remote_branches) {
    std::vector<std::string> out;
    for (std::string_view name : remote_branches) {
        if (name.starts_with("remotes/")) name.remove_prefix(8);
        name = trim(name);
        if (name.empty() || name.find(" -> ") != std::string_view::npos) continue;
        const auto last = name.rfind('/');
        if (iequals(last == std::string_view::npos ? name : name.substr(last + 1), "HEAD")) continue;
        out.emplace_back(name);
    }
    if (out.empty()) out.emplace_back("origin");
    return out;
}

std::string default_push_target(const std::vector<std::string>& remotes, std::string_view branch) {
    const std::string origin = "origin/" + std::string(branch);
    for (const auto& r : remotes)
        if (iequals(r, origin)) return r;
    for (const auto& r : remotes) {
        const auto slash = r.find('/');
        if (slash != std::string::npos && iequals(std::string_view(r).substr(slash + 1), branch)) return r;
    }
    for (const auto& r : remotes) {
        const auto slash = r.find('/');
        if (slash != std::string::npos) return r.substr(0, slash) + "/" + std::string(branch);
    }
    return remotes.empty() ? std::string("origin") : remotes.front();
}

std::vector<std::string> push_local_names(const std::vector<std::string>& local_branches,
                                          std::string_view branch) {
    std::vector<std::string> out = local_branches;
    if (std::none_of(out.begin(), out.end(), [&](const std::string& n) { return iequals(n, branch); }))
        out.insert(out.begin(), std::string(branch));
    return out;
}

bool push_needs_confirmation(std::string_view local, std::string_view remote_target,
                             const std::vector<std::string>& remotes, bool push_all) {
    if (push_all) return false;
    const auto slash = remote_target.find('/');
    const std::string_view remote_branch =
        slash == std::string_view::npos ? remote_target : remote_target.substr(slash + 1);
    if (remote_branch == local) return false;
    return std::any_of(remotes.begin(), remotes.end(),
                       [&](const std::string& r) { return r == remote_target; });
}

}  // namespace quarn::app::ui::git
