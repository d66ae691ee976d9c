#pragma once
// Names of the UI framework as the application's panels use them: inside quarn::app::ui the name
// `ui` means this namespace, so the framework's types are brought in here once.

// Headers of the layers below are read before this namespace exists: inside quarn::app they say
// `ui::` for the framework, which this namespace would otherwise hide.
#include "app/app_state/app_state.hpp"
#include "app/app_state/helpers.hpp"
#include "app/widgets/button.hpp"
#include "app/widgets/dialogs/confirm_dialog.hpp"
#include "app/widgets/dialogs/dialog.hpp"
#include "app/widgets/dialogs/input_dialog.hpp"
#include "app/widgets/dropdown/select_dropdown.hpp"
#include "app/widgets/icon_button.hpp"
#include "app/widgets/menu/context_menu.hpp"
#include "app/widgets/menu/menu_item.hpp"
#include "app/widgets/paint_util.hpp"
#include "app/widgets/pane_divider.hpp"
#include "app/widgets/popup/popup.hpp"
#include "app/widgets/theme/draw_utils.hpp"
#include "app/widgets/theme/style.hpp"
#include "app/widgets/theme/theme.hpp"
#include "app/widgets/tooltip_host.hpp"
#include "ui/draw_context.hpp"
#include "ui/event.hpp"
#include "ui/platform/window.hpp"
#include "ui/types.hpp"
#include "ui/uicomponent.hpp"

namespace quarn::app::ui {

namespace fw = ::quarn::ui;
using fw::Color;
using fw::Constraints;
using fw::DrawContext;
using fw::EventResult;
using fw::MouseButton;
using fw::MouseEvent;
using fw::Rect;
using fw::Size;
using fw::UIComponent;
using fw::UIEvent;
using fw::WheelEvent;
using fw::WindowId;
using widgets::colors;
using widgets::style;
using widgets::ThemeColors;
// Model events: a view picks the ones it handles by type.
namespace model_event = app_state::model_event;
using app_state::get_if;
using app_state::holds;
using app_state::ModelEvent;
using app_state::raise_model_event;

}  // namespace quarn::app::ui
