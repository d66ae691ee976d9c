// The server manager's model: share codes the server prints, edits of the server list, the list kept
// in client.json, and the server settings page opened signed in through the real server.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "app/app_state/state/shared_links.hpp"
#include "app/platform/launch.hpp"
#include "app/support/harness.hpp"
#include "app/support/servers.hpp"
#include "app/ui/server_manager/server_list.hpp"
#include "app/ui/server_manager/share_payload.hpp"
#include "common/secrets/secrets.hpp"
#include "common/test_deadline.hpp"
#include "core/protocol/messages.hpp"

namespace quarn::app {
namespace {

namespace share = common::share_link;
namespace sm = ui::server_manager;
using app_state::AppState;
using app_state::WindowId;
using sm::DetailView;
using sm::ManagedServer;

// Fixed so that codes come out the same on each run. Its eight bytes become 16 hex digits, and the
// last byte, 8, is the one the padding cases alter.
const share::ShareNonce kNonce{1, 2, 3, 4, 5, 6, 7, 8};

// "kelshare1:" with the nonce and the ciphertext of `plain`, as the server builds it.
std::string code_of(const std::string& plain, share::ShareNonce nonce = kNonce) {
    // The layout matters to the tests that cut codes apart: after the prefix come 16 hex digits of
    // nonce, a colon at index 16, and the ciphertext from index 17 on.
    return std::string(share::kShareLinkPrefix) + share::encode_hex(nonce) + ":" +
           share::encode_hex(share::scramble(plain, nonce, share::default_share_key()));
}

// Decodes with the same default key that code_of encrypts with, so a refusal comes from the text
// itself unless a case was built with another key.
std::optional<sm::SharedServer> decode(const std::string& text) {
    return sm::decode_share_code(text, share::default_share_key());
}

TEST(ShareCodes, TheServersCodesDecode) {
    // The host is a bare IPv6 address and there is no certificate. Decoding has to put brackets
    // around the host before it adds the port, and turn the absent certificate into an empty
    // string.
    const share::SharePayload payload{"Studio", "::1", 7878, "k3y", std::nullopt};
    const std::string code = share::encode_share_link(payload, share::default_share_key());
    // The spaces in front and the newline behind stand for a careless paste; decoding drops them
    // before it looks at the prefix.
    EXPECT_EQ(decode("  " + code + "\n"), (sm::SharedServer{"Studio", "wss://[::1]:7878", "k3y", ""}));
    const share::SharePayload named{"Box", "box.example", 443, "s",
                                    std::string("-----BEGIN CERTIFICATE-----\n")};
    // With a certificate present the text comes through unchanged, its final newline included, and
    // a host name gets no brackets.
    EXPECT_EQ(decode(share::encode_share_link(named, share::default_share_key())),
              (sm::SharedServer{"Box", "wss://box.example:443", "s", "-----BEGIN CERTIFICATE-----\n"}));
    // The array form of the record is accepted too.
    EXPECT_EQ(decode(code_of(R"(["n","h",1,"k"])")), (sm::SharedServer{"n", "wss://h:1", "k", ""}));
}

TEST(ShareCodes, AnythingElseIsNoImport) {
    // The cases below are mostly this code with one thing spoiled. It has to decode first, or
    // their refusals would prove nothing about the damage.
    const std::string good = code_of(R"({"name":"n","host":"h","port":1,"secret_key":"k"})");
    ASSERT_TRUE(decode(good));
    const std::string body = good.substr(share::kShareLinkPrefix.size());
    // Eight nonce bytes take 16 digits. The ciphertext starts at 17, which steps over the colon.
    const std::string iv = body.substr(0, 16);
    const std::string cipher = body.substr(17);
    // A one-block code whose IV's last byte is changed so that the padding byte reads `pad`.
    auto with_padding = [](std::uint8_t pad) {
        const std::string plain = "{}";  // padded with six bytes of 6
        const auto bytes = share::scramble(plain, kNonce, share::default_share_key());
        share::ShareNonce iv = kNonce;
        // Decryption XORs the first block with the IV, so a bit flipped in the IV flips the same
        // bit of the plain text. For pad 9 the change is 6 ^ 9 = 15, and the last byte reads 6 ^
        // 15 = 9, more than the 8-byte block holds. For pad 0 the change is 6, and the byte reads
        // 0. The ciphertext itself stays untouched.
        iv[7] ^= static_cast<std::uint8_t>(6 ^ pad);
        return std::string(share::kShareLinkPrefix) + share::encode_hex(iv) + ":" + share::encode_hex(bytes);
    };
    // The control for with_padding: with the IV unchanged the same block opens to the two
    // characters, so the refusals come from the altered padding byte.
    ASSERT_EQ(share::unscramble(share::scramble("{}", kNonce, share::default_share_key()), kNonce,
                                share::default_share_key()),
              "{}");
    // The label is printed with a failed check, since the codes themselves are unreadable.
    struct Case {
        const char* what;
        std::string text;
    };
    // The early cases break the outer form: two digits removed or added make the IV 7 or 9 bytes,
    // and 24 digits make 12 bytes of ciphertext, not a whole number of 8-byte blocks. The code_of
    // cases decrypt well and fail in the record: 70000 is above the largest port, 65535. The last
    // case adds 70000 spaces to a good code, so the size limit has to count the text as pasted,
    // before spaces are trimmed.
    for (const auto& c : std::vector<Case>{
             {"upper-case prefix", "KELSHARE1:" + body},
             {"IV of 7 bytes", "kelshare1:" + iv.substr(2) + ":" + cipher},
             {"IV of 9 bytes", "kelshare1:" + iv + "00:" + cipher},
             {"odd hex", "kelshare1:" + iv + ":" + cipher + "0"},
             {"12-byte ciphertext", "kelshare1:" + iv + ":" + cipher.substr(0, 24)},
             {"no separator", "kelshare1:" + iv + cipher},
             {"padding 0", with_padding(0)},
             {"padding 9", with_padding(9)},
             {"no secret_key", code_of(R"({"name":"n","host":"h","port":1})")},
             {"repeated key", code_of(R"({"name":"n","name":"m","host":"h","port":1,"secret_key":"k"})")},
             {"port too large", code_of(R"({"name":"n","host":"h","port":70000,"secret_key":"k"})")},
             {"trailing text", code_of(R"({"name":"n","host":"h","port":1,"secret_key":"k"} x)")},
             {"another key", share::encode_share_link({"n", "h", 1, "k", std::nullopt}, share::ShareKey{})},
             {"over 64 KiB", good + std::string(70000, ' ')},
         })
        EXPECT_FALSE(decode(c.text)) << c.what;
}

// A new list per call, so a case can't see the edits of the one before. The one-letter ids let an
// order be written as a short string.
std::vector<ManagedServer> three() {
    return {{"a", "A", "wss://a:1", "", "", false},
            {"b", "B", "wss://b:1", "", "", false},
            {"c", "C", "wss://c:1", "", "", false}};
}
// Joins the ids in list order: the untouched list gives "abc".
std::string order(const std::vector<ManagedServer>& servers) {
    std::string out;
    for (const auto& s : servers)
        out += s.id;
    return out;
}

TEST(ServerListEdits, DeleteSaveAndReorderKeepTheFormOnItsEntry) {
    struct Delete {
        std::size_t edited, deleted;
        DetailView after;
    };
    // The form shows b at index 1. Deleting a in front of it moves b to 0, deleting b itself
    // closes the form, and deleting c behind it leaves the index alone.
    for (const auto& c : std::vector<Delete>{
             {1, 0, DetailView::edit(0)}, {1, 1, DetailView::empty()}, {1, 2, DetailView::edit(1)}}) {
        auto servers = three();
        DetailView view = DetailView::edit(c.edited);
        EXPECT_TRUE(sm::delete_server(servers, view, c.deleted));
        EXPECT_EQ(view, c.after) << c.deleted;
        EXPECT_EQ(servers.size(), 2u);
    }
    auto servers = three();
    DetailView view = DetailView::edit(1);
    // Index 3 is one past the end of three entries, so the delete is refused.
    EXPECT_FALSE(sm::delete_server(servers, view, 3));

    // Save: a new entry with a fresh id in the Add view, the entry replaced in the Edit view.
    view = DetailView::add();
    // The form's values carry no id; saving in the Add view appends an entry, gives it an id and
    // closes the form.
    EXPECT_TRUE(sm::save_detail(servers, view, {"D", "wss://d:1", "key", "", false}));
    ASSERT_EQ(servers.size(), 4u);
    EXPECT_EQ(servers[3].id.size(), 36u);
    EXPECT_EQ(view, DetailView::empty());
    view = DetailView::edit(0);
    // The form replaces the whole entry, so empty fields overwrite the old name and address and
    // are not taken as "unchanged". The id stays "a", since other state refers to the entry by it.
    EXPECT_TRUE(sm::save_detail(servers, view, {"", "", "", "pem", true}));
    EXPECT_EQ(servers[0], (ManagedServer{"a", "", "", "", "pem", true}));
    // An index with no entry behind it saves nothing, and the view is still reset so that the form
    // doesn't go on pointing at it.
    view = DetailView::edit(9);
    EXPECT_FALSE(sm::save_detail(servers, view, {"x", "", "", "", false}));
    EXPECT_EQ(view, DetailView::empty());

    // Reorder: the Edit view follows the entry it shows.
    struct Move {
        std::size_t from, to, edited;
        const char* order;
        std::size_t edited_after;
    };
    // The entry is taken out first and then inserted at `to` in the shortened list. Moving 0 to 2
    // takes a out of "abc", leaves "bc" and gives "bca": a form on a goes to 2, one on b to 0. A
    // move onto itself succeeds without a change, and a target of 9 is cut back to the end.
    for (const auto& c : std::vector<Move>{{0, 2, 0, "bca", 2},
                                           {0, 2, 1, "bca", 0},
                                           {2, 0, 0, "cab", 1},
                                           {1, 1, 1, "abc", 1},
                                           {0, 9, 2, "bca", 1}}) {
        auto list = three();
        DetailView edit = DetailView::edit(c.edited);
        EXPECT_TRUE(sm::reorder_servers(list, edit, c.from, c.to));
        EXPECT_EQ(order(list), c.order) << c.from << "->" << c.to;
        EXPECT_EQ(edit, DetailView::edit(c.edited_after)) << c.from << "->" << c.to;
    }
    // A single entry has nowhere to go, so the move is refused, even though a target past the end
    // is accepted in a longer list.
    std::vector<ManagedServer> one{three()[0]};
    EXPECT_FALSE(sm::reorder_servers(one, view, 0, 1));
    auto list = three();
    // Unlike the target, a source past the end is refused: there is no entry to move.
    EXPECT_FALSE(sm::reorder_servers(list, view, 3, 0));
}

TEST(ServerListEdits, StoredEntriesKeepTheirPinForTheSameAddressAndTheSelectionById) {
    test::TempHome home;
    test::PinnedMachineId machine;
    ClientConfig config;
    // Both entries start with a pinned key, so a pin missing later was dropped by the edit.
    config.servers = {{"a", "A", "wss://a:1", "secret-a", false, "", std::string("SHA256:pa")},
                      {"b", "B", "wss://b:1", "secret-b", false, "", std::string("SHA256:pb")}};
    // Selects b, which the edit below moves to the front.
    config.server_index = 1;
    test::Model m(config);
    // The same two entries in swapped order. Entry a, now at index 1, also gets a new address
    // below.
    std::vector<ManagedServer> edited{sm::managed_server_from_config(config.servers[1]),
                                      sm::managed_server_from_config(config.servers[0])};
    edited[1].address = "wss://moved:1";
    m.state.replace_servers(sm::managed_servers_to_config(edited));
    // Entry b kept its address, so its pin follows it from slot 1 to slot 0. The pin of a belonged
    // to the server at the old address and is dropped with the move.
    EXPECT_EQ(m.state.servers[0].pinned_key, "SHA256:pb");
    EXPECT_FALSE(m.state.servers[1].pinned_key);
    // The selection stays on b by its id: its index changes from 1 to 0.
    EXPECT_EQ(m.state.server_index, 0);
    // A copy, because the list is replaced again below and the entry is taken from here.
    const auto stored = m.state.servers;
    const std::string written = test::read_file(home.config_dir() / "client.json");
    EXPECT_NE(written.find("wss://moved:1"), std::string::npos);
    // The file is written with the new address, but the secret must not be readable in it as plain
    // text.
    EXPECT_EQ(written.find("secret-b"), std::string::npos);
    EXPECT_EQ(test::mode_of(home.config_dir() / "client.json"), 0600u);
    // The selected server gone: the local server is selected.
    m.state.replace_servers({stored[1]});
    // Entry a alone is left while b was selected; -1 stands for the local server.
    EXPECT_EQ(m.state.server_index, -1);
}

TEST(SettingsPage, UrlHelpers) {
    // The token joins an existing query with "&" and starts one with "?" otherwise; without a
    // token the address stays as it is.
    EXPECT_EQ(app_state::append_share_token("https://h:1/?a=b", "t"), "https://h:1/?a=b&share_token=t");
    EXPECT_EQ(app_state::append_share_token("https://h:1", "t"), "https://h:1?share_token=t");
    EXPECT_EQ(app_state::append_share_token("https://h:1", std::nullopt), "https://h:1");
    struct Host {
        const char* address;
        std::optional<std::string> host;
    };
    // A host is found for ws and wss addresses, with spaces, brackets, port and path removed.
    // Another scheme, no scheme, or a bracket that is never closed gives no host, not a guess.
    for (const auto& c : std::vector<Host>{{" wss://[fd00::2]:7878/path?x ", "fd00::2"},
                                           {"wss://box.example:443", "box.example"},
                                           {"ws://box.example", "box.example"},
                                           {"https://box.example:443", std::nullopt},
                                           {"box.example:443", std::nullopt},
                                           {"wss://[fd00::2:7878", std::nullopt}})
        EXPECT_EQ(app_state::server_host_for_url(c.address), c.host) << c.address;
    // With the flag set the link goes to localhost over plain http, whatever the server's address.
    // Without it the host comes from that address and the scheme is https, so an address that
    // yields no host yields no link.
    EXPECT_EQ(app_state::shared_static_http_url("wss://box:1", true, 8080), "http://localhost:8080");
    EXPECT_EQ(app_state::shared_static_http_url("wss://box:1", false, 8080), "https://box:8080");
    EXPECT_FALSE(app_state::shared_static_http_url("box:1", false, 8080));
    // Amber is sent as "default", while Inkpaint goes by its own name, so the theme value can't be
    // taken straight from the enum's name.
    EXPECT_EQ(app_state::server_settings_query(i18n::Locale::ZhTw, ThemeModeConfig::Dark, WindowTheme::Amber),
              "?lang=zh-TW&colormode=dark&theme=default");
    EXPECT_EQ(
        app_state::server_settings_query(i18n::Locale::Ar, ThemeModeConfig::System, WindowTheme::Inkpaint),
        "?lang=ar&colormode=system&theme=inkpaint");
}

TEST(SettingsPage, AnswersForTheSettingsPortOnly) {
    test::Model m;
    const auto client = m.connect();
    // The port is stored under the list key of the server without an id, the entry the request
    // below reads.
    m.state.server_infos[m.state.server_list_key(std::nullopt)].config_port = 9123;
    auto events = m.state.request_server_settings_page();
    ASSERT_EQ(client->sent_of<core::protocol::RequestReverseProxy>().size(), 1u);
    EXPECT_EQ(
        client->sent_of<core::protocol::RequestReverseProxy>()[0],
        (core::protocol::RequestReverseProxy{9123, std::nullopt, core::ReverseProxyPurpose::ServerSettings}));
    // The port asked for is remembered, because answers are matched by it.
    EXPECT_EQ(m.state.pending_settings_port, 9123);
    // Another port's answer leaves the request pending; an error is reported.
    EXPECT_TRUE(m.state.handle_reverse_proxy_ready({1, 2, false, std::nullopt, std::nullopt}).empty());
    // The answer for 9123 ends the wait even though it carries an error, so a later request can
    // start afresh.
    events = m.state.handle_reverse_proxy_ready({9123, 0, false, std::nullopt, std::string("refused")});
    EXPECT_EQ(app_state::get_if<app_state::StatusMessage>(events.at(0))->text,
              "Server settings are unavailable: refused");
    EXPECT_FALSE(m.state.pending_settings_port);
    // Without a connection nothing is sent.
    m.state.client = nullptr;
    // With no client the request returns an error status at once instead of waiting for an answer
    // that can't come.
    events = m.state.request_server_settings_page();
    EXPECT_EQ(app_state::get_if<app_state::StatusMessage>(events.at(0))->text,
              "Server settings require an active connection");
}

// xdg-open as a shim that records what it is asked to open, first on PATH; the private pages go to a
// runtime folder of the test's own.
struct OpenShim {
    explicit OpenShim(const std::filesystem::path& dir) : opened(dir / "opened.txt") {
        const auto bin = dir / "bin";
        // Each call appends its first argument as one line, so several openings can be told apart
        // later.
        test::write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.string() + "'\n");
        // The owner needs the execute bit, or the shim could not be started.
        std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
        const char* path = std::getenv("PATH");
        // The shim's folder goes in front so that it wins over a real xdg-open; the old search
        // path stays behind it for other programs.
        env.emplace("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
        runtime.emplace("XDG_RUNTIME_DIR", (dir / "run").string());
    }
    // What was opened, once the shim has written it.
    std::string wait_opened() const {
        // The opener runs as a process of its own, so its file may come later than the call that
        // started it. Each poll reads the file again and keeps the text, which is then returned.
        std::string opened_text;
        quarn::test::poll_until([&] { return !(opened_text = test::read_file(opened)).empty(); });
        return opened_text;
    }
    // The page opened last, from its file:// address.
    std::filesystem::path opened_page() const {
        std::string text = wait_opened();
        if (!text.empty()) text.pop_back();
        text = text.substr(text.rfind('\n') + 1);
        return text.starts_with("file://") ? text.substr(7) : std::string();
    }
    // The address the opened page forwards to.
    std::string forwarded_address() const {
        const std::string text = test::read_file(opened_page());
        // The address runs from after the four characters of "url=" to the next double quote. It
        // stands in HTML, where "&" is written "&amp;", so it is turned back before a test
        // compares it.
        const auto start = text.find("url=");
        if (start == std::string::npos) return {};
        std::string address = text.substr(start + 4, text.find('"', start) - start - 4);
        for (std::size_t at; (at = address.find("&amp;")) != std::string::npos;)
            address.replace(at, 5, "&");
        return address;
    }
    // The shim creates this file on its first call.
    std::filesystem::path opened;
    std::optional<testing::ScopedEnv> env, runtime;
};

TEST(SettingsPage, TheBrowserGetsTheTicketThroughAPrivatePageTheStatusDoesNot) {
    test::TempHome home;
    OpenShim shim(home.path());
    test::Model m;
    m.connect();
    m.state.theme_mode = ThemeModeConfig::Light;
    m.state.window_theme = WindowTheme::Frost;
    m.state.server_infos[m.state.server_list_key(std::nullopt)].config_port = 9123;
    (void)m.state.request_server_settings_page();
    // 9123 names the request being answered; 40123 is the port the browser has to use, and the
    // address checked below holds that one.
    auto events =
        m.state.handle_reverse_proxy_ready({9123, 40123, false, std::string("T1ck3t"), std::nullopt});
    EXPECT_FALSE(m.state.pending_settings_port);
    // Waits for the shim before the page is read, since the answer is handled without waiting for
    // the opener to finish.
    const std::string opened = shim.wait_opened();
    EXPECT_TRUE(opened.starts_with("file://" + (home.path() / "run/quarn/pages/").string())) << opened;
    EXPECT_EQ(opened.find("T1ck3t"), std::string::npos) << "the ticket never stands on a command line";
    EXPECT_EQ(shim.forwarded_address(),
              "http://localhost:40123?ticket=T1ck3t&lang=en&colormode=light&theme=frost");
    // The status shows the same address with the ticket left out, because it stays visible on
    // screen.
    const std::string shown = app_state::get_if<app_state::StatusMessage>(events.at(0))->text;
    EXPECT_EQ(shown, "Server settings: http://localhost:40123?lang=en&colormode=light&theme=frost");

    // Without a browser opener the failure is shown, not a success.
    testing::ScopedEnv no_opener("PATH", (home.path() / "empty").string());
    (void)m.state.request_server_settings_page();
    // The first answer cleared the pending port, so a second request had to come before this one.
    // The search path was changed after the model was made, and it counts, because the opener is
    // looked up when a page is opened.
    events = m.state.handle_reverse_proxy_ready({9123, 40123, false, std::string("T2"), std::nullopt});
    const auto* failed = app_state::get_if<app_state::StatusMessage>(events.at(0));
    EXPECT_EQ(failed->level, app_state::StatusLevel::Error);
    EXPECT_EQ(failed->text,
              "The server settings could not be opened: cannot start xdg-open: No such file or directory");
}

// The page lives 0600 in the 0700 folder for a minute (by the model's clock), long enough for the
// browser to read it; what is left goes with the model at exit. No log line holds the ticket.
TEST(SettingsPage, TheForwardingPageIsPrivateAndGoesAfterAMinute) {
    test::TempHome home;
    OpenShim shim(home.path());
    // Starts before the model, so that lines from connecting and from the request are checked too.
    quarn::test::LogCapture log;
    test::Model m;
    m.connect();
    auto now = std::chrono::steady_clock::now();
    // The clock stands still, so the page's age can be counted exactly from `now` and no test has
    // to sleep.
    m.state.steady_now = [&] { return now; };
    (void)m.state.request_server_settings_page();
    // This test stores no settings port of its own; the request is then for 8780, and the answer
    // has to name that port to be matched.
    auto events =
        m.state.handle_reverse_proxy_ready({8780, 40123, false, std::string("T1ck3t"), std::nullopt});
    EXPECT_EQ(app_state::get_if<app_state::StatusMessage>(events.at(0))->level,
              app_state::StatusLevel::Success);
    const auto page = shim.opened_page();
    ASSERT_TRUE(std::filesystem::exists(page)) << page;
    EXPECT_EQ(test::mode_of(page), 0600u);
    // The folder counts as well as the file: with 0700 other users can't even list the page names.
    EXPECT_EQ(test::mode_of(page.parent_path()), 0700u);
    EXPECT_TRUE(shim.forwarded_address().starts_with("http://localhost:40123?ticket=T1ck3t&lang="));
    for (const auto& line : log.lines())
        EXPECT_EQ(line.find("T1ck3t"), std::string::npos) << line;

    ASSERT_TRUE(m.state.private_pages);
    // The time is handed in. A page of 59 seconds stays and one of exactly 60 goes, so the limit
    // itself already counts as expired.
    m.state.private_pages->remove_expired(now + std::chrono::seconds(59));
    EXPECT_TRUE(std::filesystem::exists(page));
    m.state.private_pages->remove_expired(now + std::chrono::seconds(60));
    EXPECT_FALSE(std::filesystem::exists(page));

    // At exit every page left goes.
    (void)m.state.request_server_settings_page();
    (void)m.state.handle_reverse_proxy_ready({8780, 40124, false, std::string("T2"), std::nullopt});
    // One page, not two: the expired one has left the list as well as the disk.
    ASSERT_EQ(m.state.private_pages->pages().size(), 1u);
    // Copied, because remove_all empties the list it comes from.
    const auto second = m.state.private_pages->pages()[0];
    EXPECT_TRUE(std::filesystem::exists(second));
    m.state.private_pages->remove_all();
    EXPECT_FALSE(std::filesystem::exists(second));
}

// One HTTP/1.1 exchange with the configuration port on loopback: the whole answer.
std::string http_get(std::uint16_t port, const std::string& target, const std::string& cookie = "") {
    // Close-on-exec keeps the socket out of child processes such as the opener.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    // If the connection fails the answer stays empty, and the caller's check of the status line
    // reports it.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // HTTP/1.1 requires the Host header. The blank line added after the optional cookie ends
        // the request.
        std::string request =
            "GET " + target + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n";
        if (!cookie.empty()) request += "Cookie: " + cookie + "\r\n";
        request += "\r\n";
        (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char chunk[4096];
        // Reads until the server closes the connection or an error occurs, so the length in the
        // answer's headers need not be parsed.
        for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
            answer.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

// The settings of the server on this machine, through a stored entry's gear or, for the local server
// that has no entry, the server menu's "Server settings" (both post OpenServerSettings): the server
// answers with a fresh ticket for its settings port as it is, and the page handed to the opener signs a
// browser in there.
TEST(SettingsPage, TheLocalServersSettingsOpenSignedIn) {
    // Each round builds its own home, server and client, so the second can't profit from a sign-in
    // of the first.
    for (const bool stored : {true, false}) {
        SCOPED_TRACE(stored ? "a stored entry" : "the local server");
        test::TempHome home;
        testing::ScopedEnv shell("SHELL", "/bin/sh");
        OpenShim shim(home.path());
        // The server runs on a free port with a known key, which the stored entry below has to
        // repeat to be let in.
        test::TestServer server(home.path(), "correct-horse-42", test::free_port());
        ASSERT_TRUE(server.ready());
        // Left empty for the local server, which has no entry and therefore no id.
        ClientConfig config;
        if (stored) {
            config.servers = {{.id = "here",
                               .name = "Here",
                               .host = "wss://localhost:" + std::to_string(server.port()),
                               .secret_key = "correct-horse-42"}};
            config.server_index = 0;
        }
        test::Harness h(config);
        h.connect();
        ASSERT_TRUE(h.run_until([&](AppState& s) {
            // Being connected is not enough here: the first window must also have its active
            // session, so that start-up is over before the command is sent.
            return s.client && s.connection_state == app_state::ConnectionState::Connected &&
                   s.active_session_id_for_window(WindowId{1});
        })) << ::testing::PrintToString(h.status_texts());
        EXPECT_EQ(h.state()->settings_server_id(),
                  stored ? std::optional<std::string>("here") : std::nullopt);
        h.command(app_state::UiMessage{app_state::ui_message::OpenServerSettings{}});
        ASSERT_TRUE(h.run_until([&](AppState&) {
            // The last status is the one that counts, since connecting may have left earlier ones.
            // It appears once the page has been handed to the opener.
            const auto texts = h.status_texts();
            return !texts.empty() && texts.back().starts_with("Server settings: http://localhost:");
        })) << ::testing::PrintToString(h.status_texts());

        // The ticket has to be taken from the page, because the status leaves it out.
        const std::string address = shim.forwarded_address();
        std::smatch m;
        ASSERT_TRUE(std::regex_match(address, m,
                                     std::regex("http://localhost:([0-9]+)\\?ticket=([A-Za-z0-9]{48})&.*")))
            << address;
        // The first group is the port and the second the ticket of exactly 48 letters and digits;
        // both are needed for the requests below.
        const auto port = static_cast<std::uint16_t>(std::stoi(m[1].str()));
        // The ticket is traded for a session: the server answers with a redirect and a cookie, not
        // with the page itself.
        const std::string signed_in = http_get(port, "/?ticket=" + m[2].str());
        ASSERT_TRUE(signed_in.starts_with("HTTP/1.1 303")) << address << "\n" << signed_in;
        const auto cookie_at = signed_in.find("quarn_settings_session=");
        ASSERT_NE(cookie_at, std::string::npos) << signed_in;
        // Just name and value, up to the first semicolon; the attributes after it are for the
        // browser and are not sent back.
        const std::string cookie = signed_in.substr(cookie_at, signed_in.find(';', cookie_at) - cookie_at);
        // A new connection without the ticket, so the cookie alone has to open the page.
        const std::string settings = http_get(port, "/", cookie);
        EXPECT_TRUE(settings.starts_with("HTTP/1.1 200")) << settings.substr(0, 200);
        // Status 200 could also belong to some other page; this element shows that the settings
        // page itself was served.
        EXPECT_NE(settings.find("<div id=\"app\">"), std::string::npos);
    }
}

}  // namespace
}  // namespace quarn::app
