#include "app/ui/git/checkout_dialog.hpp"

namespace quarn::app::ui::git {

std::string checkout_branch_proposal(std::string_view ref) {
    if (ref.starts_with("remotes/")) ref.remove_prefix(8);
    const auto slash = ref.find('/');
    return std::string(slash == std::string_view::npos ? ref : ref.substr(slash + 1));
}

std::string new_branch_proposal(std::string_view ref) {
    const auto slash = ref.rfind('/');
    return std::string(slash == std::string_view::npos ? ref : ref.substr(slash + 1));
}

}  // namespace quarn::app::ui::git
