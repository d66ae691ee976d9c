// Reference images of the server manager on a private Xvfb, one per look (light Amber, dark Cosmos):
// three servers, the second open in the Edit form as the connected one, with a CA and strict checks. Compared
// with PNGs in tests/app/reference within a tolerance; regenerate them with QUARN_UPDATE_UI_REFERENCE=1 after
// an intended change of the look.

// Widget headers first: inside quarn::app they say `ui::` for the framework, which the namespace
// quarn::app::ui hides once declared (so the include sorter must leave them here).
// clang-format off
#include "app_widgets/support/reference_image.hpp"
// clang-format on

#include "app/ui/server_manager/server_manager.hpp"

namespace quarn::app::ui::server_manager {
namespace {

class ServerManagerReference : public widgets::testing::ReferenceOnScreen {};

TEST_P(ServerManagerReference, MatchesTheReferenceImage) {
    const auto colors = look().colors();
    // Keep the pointer off the dialog: nothing hovered.
    pointer(1000, 740);
    widgets::testing::HostWindow owner(0, 0, ServerManager::kWidth, ServerManager::kHeight, colors);
    ASSERT_TRUE(wait([&] { return owner.window.is_shown(); }));

    ServerManager manager;
    manager.set_servers({{"a", "Home lab", "wss://homelab.local:7878", "key-a", "", false},
                         {"b", "Build farm", "wss://10.0.4.20:7878", "key-b",
                          "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUQ2Fyb2wgdGVzdCBjZXJ0\n", true},
                         {"c", "Staging", "wss://[fd00::42]:9443", "key-c", "", false}});
    manager.set_connected_server("b");
    manager.show(owner.id(), 0, 0, ServerManager::kWidth, ServerManager::kHeight);
    ASSERT_TRUE(wait([&] { return manager.dialog().is_open(); }));

    // A press and release on the second row opens it in the form.
    quarn::ui::MouseEvent press;
    press.button = quarn::ui::MouseButton::left();
    press.x = 100;
    press.y = 36 + 37 + 42 + 20;
    manager.dialog().root().on_mouse_down(press);
    manager.dialog().root().on_mouse_up(press);
    ASSERT_EQ(manager.view(), DetailView::edit(1));
    manager.dialog().request_repaint();

    expect_screen(ServerManager::kWidth, ServerManager::kHeight, QUARN_APP_REFERENCE_DIR,
                  look().file_name("server-manager"));
    if (widgets::testing::updating_references()) GTEST_SKIP() << "reference image written";
    manager.hide();
}

INSTANTIATE_TEST_SUITE_P(Looks, ServerManagerReference,
                         widgets::testing::looks(widgets::WindowThemeConfig::Cosmos),
                         widgets::testing::look_test_name);

}  // namespace
}  // namespace quarn::app::ui::server_manager
