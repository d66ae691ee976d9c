// The profile and server menus: sizes, rows, expansion, the row-to-server table, clicks.

#include "app_widgets/window/support.hpp"
#include "core/protocol/messages.hpp"

namespace quarn::app::ui::testing {
namespace {

using menu::ProfileGroup;
using menu::ProfileMenu;
using menu::ServerMenu;

// Keeps drawing order and picks up only DrawTextEx commands; a text recorded through any other
// command is left out of the result.
std::vector<std::string> texts_of(const std::vector<fw::DrawCommand>& commands) {
    std::vector<std::string> out;
    for (const auto& c : commands) {
        if (const auto* t = std::get_if<fw::cmd::DrawTextEx>(&c)) out.push_back(t->text);
    }
    return out;
}

// Records the menu's content at scale 1 without opening it. finish_recording is called on an
// rvalue, so the context is spent and must not be drawn to afterwards.
std::vector<fw::DrawCommand> paint(auto& menu) {
    auto ctx = DrawContext::begin_recording(1.0f);
    menu.paint_content(*ctx);
    return std::move(*ctx).finish_recording();
}

using MenusTest = WindowTest;

TEST_F(MenusTest, ProfileMenuExpandsOneGroupAndRemembersIt) {
    ProfileMenu m(kWindow);
    const std::vector<ProfileGroup> groups{
        {"Local", {{"p1", "bash"}}, std::nullopt},
        {"Relay", {{"p2", "zsh"}, {"p3", "fish"}, {"p4", "sh"}}, std::string("relay-1")}};
    m.set_groups(groups);
    // With no click yet, the first group starts expanded.
    EXPECT_TRUE(m.is_expanded(0));
    m.layout();
    // Two headers of 24, the single entry of the expanded group at 28, and 9 more: 85. The
    // collapsed group adds its header but none of its three entries.
    EXPECT_EQ(m.compute_menu_size().h, 8 + 24 + 28 + 1 + 24);
    // A click on the second header expands it and remembers its server across refills.
    const auto rows = m.rows();
    // The search runs on a copy of the rows, so the iterator stays valid when the click changes
    // the menu's own rows.
    const auto second = std::find_if(rows.begin(), rows.end(), [](const auto& r) {
        return r.kind == ProfileMenu::Row::Kind::Header && r.group == 1;
    });
    // An ASSERT, because the next line dereferences the iterator.
    ASSERT_NE(second, rows.end());
    m.click_at(second->rect.x + 5, second->rect.y + 5);
    EXPECT_TRUE(m.is_expanded(1));
    EXPECT_EQ(m.remembered_server(), "relay-1");
    // The same groups set again stand for a refill: the expansion must follow the remembered
    // "relay-1" and not fall back to the first group.
    m.set_groups(groups);
    EXPECT_TRUE(m.is_expanded(1));
    // Now Local is collapsed and the second group shows three entries: 8 + 24 + 1 + 24 + 3 * 28 =
    // 141.
    EXPECT_EQ(m.compute_menu_size().h, 141);
    // The expanded header again: nothing changes.
    m.layout();
    const auto before = m.rows().size();
    const auto header = std::find_if(m.rows().begin(), m.rows().end(), [](const auto& r) {
        return r.kind == ProfileMenu::Row::Kind::Header && r.group == 1;
    });
    m.click_at(header->rect.x + 5, header->rect.y + 5);
    EXPECT_TRUE(m.is_expanded(1));
    EXPECT_EQ(m.rows().size(), before);

    // A profile row creates a session of that profile on that group's server.
    const auto entry = std::find_if(m.rows().begin(), m.rows().end(), [](const auto& r) {
        // The entry number alone is enough here: Local has just one entry, so entry 1 can only be
        // "fish" (p3) of the second group.
        return r.kind == ProfileMenu::Row::Kind::Entry && r.entry == 1;
    });
    m.click_at(entry->rect.x + 5, entry->rect.y + 5);
    // The click's request has to be applied to the model before the client's sent messages are
    // read.
    apply_posted();
    const auto created = client->sent_of<core::protocol::CreateSession>();
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].profile_id, "p3");
    EXPECT_EQ(created[0].server_id, "relay-1");
    EXPECT_EQ(created[0].size.rows, 24);
    EXPECT_EQ(created[0].size.cols, 80);
}

// An empty list still gives a menu of a fixed size, with one text in place of the rows.
TEST_F(MenusTest, ProfileMenuWithoutProfiles) {
    ProfileMenu m(kWindow);
    m.set_groups({});
    EXPECT_EQ(m.compute_menu_size(), (Size{120, 32}));
    m.layout();
    EXPECT_EQ(texts_of(paint(m)), (std::vector<std::string>{"No profiles"}));
    m.click_at(10, 10);
    EXPECT_TRUE(client->sent.empty());
}

TEST_F(MenusTest, ServerRowsMapToTheModelsIndices) {
    {
        // The block ends this mutable access before the model is read below.
        auto s = global::instance_mut();
        // Model indices are a = 0, local = 1, b = 2, c = 3. The menu has its own Local row, so the
        // model's "local" must not appear a second time.
        for (const auto* id : {"a", "local", "b", "c"}) {
            ClientManagedServer server;
            server.id = id;
            server.name = std::string("server ") + id;
            server.host = std::string("wss://") + id + ":9000";
            s->servers.push_back(server);
        }
        s->server_index = 2;  // "b": row 2, after Local and "a"
    }
    auto rows = menu::server_menu_rows(*global::instance());
    ASSERT_EQ(rows.entries.size(), 4u);
    EXPECT_EQ(rows.entries[0], (menu::ServerEntry{"Local", std::string("localhost")}));
    // Local maps to -1, and the gap between 0 and 2 is the skipped entry: row 3 is "c" at index 3,
    // while row 1 is "a" at index 0.
    EXPECT_EQ(rows.server_indices, (std::vector<std::int32_t>{-1, 0, 2, 3}));
    EXPECT_EQ(rows.selected, 2u);
    // Past the end of the four servers: the selection falls back to the Local row.
    global::instance_mut()->server_index = 5;
    EXPECT_EQ(menu::server_menu_rows(*global::instance()).selected, 0u);
    global::instance_mut()->server_index = 1;  // the skipped "local" entry
    EXPECT_EQ(menu::server_menu_rows(*global::instance()).selected, 0u);

    ServerMenu m(kWindow);
    m.set_rows(rows);
    m.layout();
    std::vector<std::string> seen;
    m.on_server = [&](std::int32_t i) { seen.push_back(std::to_string(i)); };
    m.on_header = [&] { seen.push_back("header"); };
    m.on_settings = [&] { seen.push_back("settings"); };
    const auto r = m.compute_item_rects(m.frame().w);
    // The click lands on the row's top edge, which must already belong to that row and not to the
    // one above.
    for (const auto& row : r)
        m.click_at(row.rect.x + 10, row.rect.y);
    // on_server receives the model's index, not the row's number: the row of "a" reports 0, and
    // Local -1.
    EXPECT_EQ(seen, (std::vector<std::string>{"header", "-1", "0", "2", "3", "settings"}));

    // Connected: the connected server's settings, just above the application's, one row taller.
    rows.server_settings = false;
    m.set_rows(rows);
    const auto height = m.compute_menu_size().h;
    rows.server_settings = true;
    m.set_rows(rows);
    m.layout();
    EXPECT_EQ(m.compute_menu_size().h, height + 28);
    m.on_server_settings = [&] { seen.push_back("server settings"); };
    seen.clear();
    for (const auto& row : m.compute_item_rects(m.frame().w))
        m.click_at(row.rect.x + 10, row.rect.y);
    EXPECT_EQ(seen, (std::vector<std::string>{"header", "-1", "0", "2", "3", "server settings", "settings"}));
    global::instance_mut()->connection_state = app_state::ConnectionState::Failed;
    EXPECT_FALSE(menu::server_menu_rows(*global::instance()).server_settings)
        << "nothing to open while not connected";
    global::instance_mut()->connection_state = app_state::ConnectionState::Connected;
}

TEST_F(MenusTest, ServerMenuSizeAndShortenedAddresses) {
    ServerMenu m(kWindow);
    menu::ServerMenuRows rows;
    rows.entries = {{"Local", std::string("localhost")},
                    {"far", std::string("wss://a-very-long-host-name.example.internal.test:9443")}};
    rows.server_indices = {-1, 0};
    m.set_rows(rows);
    EXPECT_EQ(m.compute_menu_size().h, 121);
    // The long address does not stretch the menu to its full length; it is shortened to fit this
    // width.
    EXPECT_EQ(m.compute_menu_size().w, 280);
    m.layout();
    const auto texts = texts_of(paint(m));
    ASSERT_FALSE(texts.empty());
    EXPECT_TRUE(std::find(texts.begin(), texts.end(), "localhost") != texts.end());
    const auto shortened =
        std::find_if(texts.begin(), texts.end(), [](const std::string& t) { return t.starts_with("…"); });
    ASSERT_NE(shortened, texts.end());
    // "…" takes three bytes in UTF-8, so substr(3) leaves the kept part, which must be the
    // unchanged end of the address.
    EXPECT_TRUE(std::string("wss://a-very-long-host-name.example.internal.test:9443")
                    .ends_with(shortened->substr(3)));

    auto ctx = DrawContext::new_measuring();
    ctx.set_font(std::nullopt, 12.0f, false);
    EXPECT_EQ(menu::shorten_from_front(ctx, "abc", 1000), "abc");
    // With no room at all, not even the "…" is left.
    EXPECT_EQ(menu::shorten_from_front(ctx, "abcdef", 0), "");
    // Each of these letters is two bytes, so a cut counted in bytes could split one. The cast
    // drops the fraction of the measured width; adding 1 makes sure that "…" and three letters
    // still fit.
    const auto tail = menu::shorten_from_front(ctx, "äöüäöüäöü",
                                               static_cast<std::int32_t>(ctx.measure_text("…äöü").width) + 1);
    EXPECT_EQ(tail, "…äöü");
}

}  // namespace
}  // namespace quarn::app::ui::testing
