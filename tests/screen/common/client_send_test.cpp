// The media client's send path: management requests, the command slot, input packets with their
// bounded queue and merging, and clipboard chunks with their window and echo guard.

#include <sys/socket.h>

#include "client_fixture.hpp"

namespace {

using namespace client_test;
namespace mg = scm::mgmt;

TEST(MgmtRequestWire, EncodesAndDecodesTheEdgeCases) {
    // A 65-byte RefreshAll decodes back; RefreshStream 0 is RefreshAll.
    const auto all = *cl::encode_request(mg::RefreshAll{});
    EXPECT_EQ(all.size(), 65u);
    EXPECT_EQ(scm::decode_mgmt_request(all), scm::MgmtRequest(mg::RefreshAll{}));
    EXPECT_EQ(scm::decode_mgmt_request(*cl::encode_request(mg::RefreshStream{0})),
              scm::MgmtRequest(mg::RefreshAll{}));
    EXPECT_EQ(scm::decode_mgmt_request(*cl::encode_request(mg::RefreshStream{4})),
              scm::MgmtRequest(mg::RefreshStream{4}));
    // SetResolution from 9 or 10 bytes has no scale.
    const auto res = *cl::encode_request(mg::Resolution{1920, 1080, 1920, 1080, 200});
    for (std::size_t n : {9u, 10u})
        EXPECT_EQ(scm::decode_mgmt_request(std::span(res).first(n)),
                  scm::MgmtRequest(mg::Resolution{1920, 1080, 1920, 1080, 0}));
    EXPECT_EQ(scm::decode_mgmt_request(res), scm::MgmtRequest(mg::Resolution{1920, 1080, 1920, 1080, 200}));
    // A paste of 4,096 bytes is 4,099 bytes; one more is refused with both sizes.
    EXPECT_EQ(cl::encode_request(mg::Paste{cl::Bytes(4096, 'x')})->size(), 4099u);
    const auto long_paste = cl::encode_request(mg::Paste{cl::Bytes(4097, 'x')});
    ASSERT_FALSE(long_paste);
    EXPECT_EQ(long_paste.error().kind, scm::Error::Kind::PasteTooLong);
    EXPECT_EQ(long_paste.error().message(), "paste text too long: 4097 bytes (max 4096)");
    // Unknown codes and a boolean without its byte.
    EXPECT_FALSE(scm::decode_mgmt_request(cl::Bytes{15}));
    EXPECT_FALSE(scm::decode_mgmt_request(cl::Bytes{0}));
}

TEST_F(ClientFixture, CommandsWaitOneAtATimeAndAreResentThenDropped) {
    ASSERT_TRUE(
        cl::queue_command(s(), t(PacketType::Mgmt), *cl::encode_request(mg::VideoQuality{5}), now, out));
    ASSERT_TRUE(
        cl::queue_command(s(), t(PacketType::Mgmt), *cl::encode_request(mg::ListSources{}), now, out));
    auto first = sent();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].header.number, 1u);
    now += 499ms;
    tick();
    EXPECT_TRUE(sent().empty());
    now += 1ms;
    tick();
    auto again = sent();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].header.number, 1u);
    EXPECT_EQ(again[0].payload, first[0].payload);
    // Given up after 4 s; the next one goes out.
    now += 3501ms;
    tick();
    auto next = sent();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].header.number, 2u);
    EXPECT_EQ(next[0].payload[0], 12);
    // Its acknowledgement frees the slot.
    send({t(PacketType::Mgmt), 0, 0, 0, 2});
    EXPECT_FALSE(s().pending_command);

    // A key-frame request is numbered from the same counter and never waits.
    const auto refresh = server.open({cl::refresh_datagram(s())});
    ASSERT_EQ(refresh.size(), 1u);
    EXPECT_EQ(refresh[0].header.number, 3u);
    EXPECT_FALSE(s().pending_command);

    // The queue holds at most 1 MiB of payloads.
    ASSERT_TRUE(cl::queue_command(s(), t(PacketType::Mgmt), cl::Bytes(600000, 1), now, out));
    ASSERT_TRUE(cl::queue_command(s(), t(PacketType::Mgmt), cl::Bytes(600000, 2), now, out));
    const auto full = cl::queue_command(s(), t(PacketType::Mgmt), cl::Bytes(600000, 3), now, out);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().kind, scm::Error::Kind::QueueFull);
}

TEST_F(ClientFixture, RekeyRequestTravelsUnderTheOldBaseAndLaterPacketsUnderTheNew) {
    mg::Rekey rekey;
    rekey.receive_base.fill(0x33);
    rekey.epoch = 8;
    ASSERT_TRUE(cl::queue_command(s(), t(PacketType::Mgmt), *cl::encode_request(rekey), now, out));
    const auto request = out;
    EXPECT_EQ(sent().size(), 1u);  // opens with the old base
    // The server installs the new base for its receive side, as the transport does on this request.
    sc::CipherState server_rx(server.keys, sc::Side::Server);
    server_rx.rekey_receive(rekey.receive_base, 7);
    const auto later = cl::session_out(s(), t(PacketType::Input), 0, 1, {});
    EXPECT_EQ(later[4], 8);
    EXPECT_TRUE(server_rx.open_envelope(later));
    // The resend of the request is the stored datagram, still under the old base.
    now += 500ms;
    tick();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], request[0]);
}

scm::InputEvent move(std::int32_t x) {
    return {scm::input::MouseMove{x, 0}};
}
scm::InputEvent click(std::int32_t x) {
    return {scm::input::MouseButton{scm::MouseButton::Left, true, x, 0}};
}

TEST_F(ClientFixture, InputQueueEvictsMovementFirstThenTheOldestClick) {
    std::vector<cl::Bytes> sink;
    const auto queue = [&](scm::InputEvent e) {
        ASSERT_TRUE(cl::queue_input(s(), 0, std::span(&e, 1), now, sink));
    };
    queue(click(0));  // pending
    queue(move(1));
    for (int i = 2; i <= 64; ++i)
        queue(click(i));
    ASSERT_EQ(s().input_queue.size(), 64u);
    queue(click(65));  // evicts the move
    EXPECT_EQ(s().input_queue.size(), 64u);
    EXPECT_FALSE(std::any_of(s().input_queue.begin(), s().input_queue.end(),
                             [](const cl::PendingInput& p) { return p.droppable; }));
    const auto oldest = s().input_queue.front().number;
    queue(click(66));  // nothing droppable: the oldest click goes
    EXPECT_EQ(s().input_queue.size(), 64u);
    EXPECT_NE(s().input_queue.front().number, oldest);
    EXPECT_EQ(sink.size(), 1u);  // only the first was sent

    // The acknowledgement sends the next one; give-up after 500 ms drops it.
    const auto pending = s().pending_input->number;
    send({t(PacketType::Input), 0, 0, 0, pending});
    const auto next = sent();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].header.number, s().pending_input->number);
    now += 501ms;
    tick();
    EXPECT_EQ(s().input_queue.size(), 62u);

    // An event that cannot be encoded queues nothing.
    scm::InputEvent text{scm::input::Text{std::string(65536, 'a')}};
    const auto r = cl::queue_input(s(), 0, std::span(&text, 1), now, sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, scm::Error::Kind::MalformedPacket);
    EXPECT_EQ(s().input_queue.size(), 62u);
}

TEST(InputAccumulate, MergesMovesAndScrollsSaturating) {
    struct Row {
        scm::InputEvent a, b;
        std::optional<scm::InputEvent> merged;
    };
    const std::vector<Row> rows = {
        {{scm::input::MouseMoveRelative{2147483000, -5}},
         {scm::input::MouseMoveRelative{1000, -7}},
         scm::InputEvent{scm::input::MouseMoveRelative{2147483647, -12}}},
        {{scm::input::MouseScroll{-30000, 1}},
         {scm::input::MouseScroll{-5000, 2}},
         scm::InputEvent{scm::input::MouseScroll{-32768, 3}}},
        {move(1), move(9), move(9)},
        {{scm::input::MouseMoveNormalized{1, 2}},
         {scm::input::MouseMoveNormalized{3, 4}},
         scm::InputEvent{scm::input::MouseMoveNormalized{3, 4}}},
        {move(1), {scm::input::MouseMoveRelative{1, 1}}, std::nullopt},
        {click(1), click(2), std::nullopt},
        {{scm::input::KeyHid{4, true}}, {scm::input::KeyHid{4, false}}, std::nullopt},
    };
    for (const auto& row : rows) {
        auto a = row.a;
        EXPECT_EQ(cl::accumulate(a, row.b), row.merged.has_value());
        EXPECT_EQ(a, row.merged.value_or(row.a));
    }
}

TEST_F(ClientFixture, ClipboardChunksAThousandBytesWithAWindowOf32) {
    const std::string text(2500, 'q');
    cl::start_clipboard_transfer(
        s(), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), now, out);
    const auto chunks = sent();
    ASSERT_EQ(chunks.size(), 3u);
    for (std::uint16_t i = 0; i < 3; ++i) {
        const auto c = scm::ClipboardChunk::decode(chunks[i].payload);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->index, i);
        EXPECT_EQ(chunks[i].header.index, i);
        EXPECT_EQ(c->total, 2500u);
        EXPECT_EQ(c->transfer, chunks[i].header.number);
        EXPECT_EQ(c->bytes.size(), i < 2 ? 1000u : 500u);
    }

    s().clipboard_out.clear();
    const std::string big(40 * 1000, 'z');
    cl::start_clipboard_transfer(
        s(), std::span(reinterpret_cast<const std::uint8_t*>(big.data()), big.size()), now, out);
    auto first = sent();
    ASSERT_EQ(first.size(), 32u);
    EXPECT_EQ(first.back().header.index, 31);
    now += 50ms;
    send({t(PacketType::Clipboard), 0, 0, 0, first[0].header.number});  // chunk 0 acknowledged
    tick();
    auto more = sent();
    ASSERT_EQ(more.size(), 1u);
    EXPECT_EQ(more[0].header.index, 32);
    // Unacknowledged chunks go again after 100 ms; the transfer is dropped after 5 s.
    now += 60ms;
    tick();
    EXPECT_EQ(sent().size(), 31u);
    now += 5s;
    tick();
    EXPECT_TRUE(s().clipboard_out.empty());

    // A transfer lives while the server keeps acknowledging: one chunk every 4 s carries it past 12 s
    // (a 1 MiB text over a slow path takes that long); 5 s without a new one ends it.
    s().clipboard_out.clear();
    cl::start_clipboard_transfer(
        s(), std::span(reinterpret_cast<const std::uint8_t*>(big.data()), big.size()), now, out);
    const auto slow = sent();
    for (int i = 0; i < 3; ++i) {
        now += 4s;
        send({t(PacketType::Clipboard), 0, 0, static_cast<std::uint16_t>(i), slow[0].header.number});
        tick();
        ASSERT_EQ(s().clipboard_out.size(), 1u) << "after " << 4 * (i + 1) << " s";
    }
    now += 4900ms;
    tick();
    EXPECT_EQ(s().clipboard_out.size(), 1u);
    now += 200ms;
    tick();
    EXPECT_TRUE(s().clipboard_out.empty());
}

struct FakeClipboard : cl::LocalClipboard {
    std::optional<std::string> read_text() override { return std::nullopt; }
};

TEST_F(ClientFixture, WatcherSendsNewTextOnceAndNotTheServersEcho) {
    auto shared = std::shared_ptr<cl::ClientState>(state.release());
    auto socket = std::make_shared<cl::Socket>(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    auto echo = std::make_shared<cl::EchoSuppress>();
    // No local clipboard: no thread runs; the test drives the polls.
    cl::ClipboardWatcher watcher(cl::InputHandle(from, shared, socket), nullptr, echo, nullptr);
    EXPECT_TRUE(watcher.poll_once("hello", now));
    EXPECT_FALSE(watcher.poll_once("hello", now + 250ms));
    EXPECT_FALSE(watcher.poll_once(std::string(), now));
    EXPECT_FALSE(watcher.poll_once(std::string((1u << 20) + 1, 'x'), now));
    const std::string remote = "from the server";
    echo->wrote(
        scm::hash_text(std::span(reinterpret_cast<const std::uint8_t*>(remote.data()), remote.size())), now);
    EXPECT_FALSE(watcher.poll_once(remote, now + 1s));
    EXPECT_TRUE(watcher.poll_once("hello", now + 2s));
    EXPECT_TRUE(watcher.poll_once(remote, now + 3s));  // copied again by the user: the guard was used up
    EXPECT_EQ(shared->clipboard_out.size(), 3u);
}

}  // namespace
