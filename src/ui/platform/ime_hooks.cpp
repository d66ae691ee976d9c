/*
 * Provides one shared ImeHooks object, built on first use, and preedit methods that do nothing.
 */
#include "ui/platform/platform_hooks.hpp"

namespace quarn::ui::platform {

ImeHooks& ime_hooks() {
    static ImeHooks hooks;
    return hooks;
}

void ImeHooks::clear_preedit() {}
void ImeHooks::set_preedit(std::string_view, std::uint64_t) {}

}  // namespace quarn::ui::platform
