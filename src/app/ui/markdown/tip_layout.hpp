#pragma once
// The translation tip's text laid out and drawn as markdown, in the UI font.

#include <memory>

// Before any header that opens quarn::app::ui: the tip names `ui::` types from inside quarn::app.
#include "app/widgets/translation_tip.hpp"
#include "app/ui/markdown/layout.hpp"

namespace quarn::app::ui::markdown {

std::shared_ptr<widgets::TipTextLayout> markdown_tip_layout();
// The compact spacing of the tips: the preview's without its bottom pad (the card has its own inset).
MarkdownStyle tip_style();

}  // namespace quarn::app::ui::markdown
