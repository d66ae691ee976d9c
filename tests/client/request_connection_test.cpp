// The request connection against the real quarn-server of this build: files fetched, saved and listed,
// large bodies through spool files, folders both ways, and every request that dies reported.

#include <sys/stat.h>

#include <set>
#include <string>
#include <string_view>

#include "client_support.hpp"
#include "common/scoped_env.hpp"
#include "common/test_deadline.hpp"
#include "transport/folder_stream.hpp"

namespace quarn::test {
namespace {

namespace async = common::async;

// A logged-in client of a real server sharing the server's home, with one /bin/sh session. With a
// proxy, the client reaches the server through it (connection 0: the primary, 1: the request
// connection).
struct Connected {
    TempDir home;
    std::optional<RealServer> server;
    std::optional<TcpProxy> proxy;
    std::optional<testing::ScopedEnv> same_home;
    std::optional<testing::ScopedEnv> runtime_dir;
    Harness h;
    std::optional<cc::StreamingClient> client;
    core::SessionId session;

    explicit Connected(cc::ConnectionTimings timings = {}, bool through_proxy = false) {
        server.emplace(home.path());
        if (!server->ready()) return;
        same_home.emplace("HOME", home.path().string());
        runtime_dir.emplace("XDG_RUNTIME_DIR", std::nullopt);  // spool files under ~/.ostrelterminal/tmp
        std::string url = server->url("localhost");
        if (through_proxy) {
            proxy.emplace(server->port());
            url = "wss://localhost:" + std::to_string(proxy->port());
        }
        auto p = h.params(url);
        p.timings = timings;
        auto c = h.connect(std::move(p));
        if (!c) {
            ADD_FAILURE() << c.error();
            return;
        }
        client = *c;
        if (auto s = create_session(h, *client)) session = *s;
        // The request connection is in before a test holds or cuts it.
        if (!session.is_nil() && !ask<proto::PathContentList>(proto::ListPathContent{session, "/"}))
            session = {};
    }
    bool ok() const { return client.has_value() && !session.is_nil(); }

    void send(proto::Message request) {
        auto sent = client->send_message(std::move(request));
        EXPECT_TRUE(sent) << sent.error();
    }
    template <class T>
    std::optional<T> ask(proto::Message request, std::chrono::milliseconds limit = ::quarn::test::kDeadline) {
        send(std::move(request));
        return h.wait_message<T>(limit);
    }
    // The first failure reported, or the first of a request of `kind` when one is named.
    std::optional<cc::streaming::RequestFailed> wait_failure(
        std::chrono::milliseconds limit = ::quarn::test::kDeadline, std::string_view kind = {}) {
        auto event = h.wait_event(
            [kind](const auto& e) {
                const auto* failed = std::get_if<cc::streaming::RequestFailed>(&e.message);
                return failed != nullptr && (kind.empty() || failed->kind == kind);
            },
            limit);
        if (!event) return std::nullopt;
        return std::get<cc::streaming::RequestFailed>(event->message);
    }
    std::filesystem::path spool_dir() const {
        return home.path() / ".ostrelterminal" / "tmp" / "quarn-request-transport";
    }
};

std::vector<std::uint8_t> pattern(std::size_t size, std::uint32_t seed) {
    std::vector<std::uint8_t> out(size);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return out;
}

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& data) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// 1,000 small files in nested folders, and one large file.
void make_tree(const std::filesystem::path& root, std::size_t large) {
    for (int i = 0; i < 1000; ++i)
        write_file(root / ("d" + std::to_string(i % 10)) / ("s" + std::to_string(i / 100)) /
                       ("f" + std::to_string(i) + ".txt"),
                   pattern(static_cast<std::size_t>(i % 7 == 0 ? 0 : 100 + i * 3), i));
    std::filesystem::path big = root / "large.bin";
    std::ofstream out(big, std::ios::binary);
    const auto block = pattern(1 << 20, 99);
    for (std::size_t done = 0; done < large; done += block.size())
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(std::min(block.size(), large - done)));
}

bool same_tree(const std::filesystem::path& a, const std::filesystem::path& b) {
    const auto diff = run_process({"diff", "-r", a.string(), b.string()});
    EXPECT_EQ(diff.exit_code, 0) << diff.out.substr(0, 2000);
    return diff.exit_code == 0;
}

std::uint64_t resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// A download's receiver: decodes the folder stream as it arrives and writes the files under `root`.
struct TreeWriter {
    std::filesystem::path root;
    transport::FolderFrameDecoder decoder;
    std::ofstream file;
    std::size_t chunks = 0;
    std::uint64_t peak_rss = 0;
    std::string error;
    bool responded = false;
    bool ended = false;

    bool operator()(cc::StreamEvent event) {
        if (std::holds_alternative<cc::stream_event::Response>(event)) responded = true;
        if (std::holds_alternative<cc::stream_event::End>(event)) ended = true;
        const auto* chunk = std::get_if<cc::stream_event::Chunk>(&event);
        if (!chunk) return true;
        if (++chunks % 64 == 0) peak_rss = std::max(peak_rss, resident_bytes());
        auto frames = decoder.push(chunk->bytes);
        if (!frames) {
            error = frames.error();
            return false;
        }
        for (auto& frame : *frames) {
            if (auto* begin = std::get_if<transport::FolderFileBegin>(&frame)) {
                auto path = transport::resolve_stream_path(root, begin->path);
                if (!path) {
                    error = path.error();
                    return false;
                }
                std::filesystem::create_directories(path->parent_path());
                file = std::ofstream(*path, std::ios::binary);
            } else if (auto* data = std::get_if<transport::FolderChunk>(&frame)) {
                file.write(reinterpret_cast<const char*>(data->data.data()),
                           static_cast<std::streamsize>(data->data.size()));
            } else if (std::holds_alternative<transport::FolderFileEnd>(frame)) {
                file.close();
            }
        }
        return true;
    }
};

TEST(ClientRequestConnection, FetchesSavesAndListsFilesOnTheDirectRoute) {
    Connected c;
    ASSERT_TRUE(c.ok());
    const auto dir = c.home.path() / "work";
    std::filesystem::create_directories(dir / "sub");
    const auto file = (dir / "a.txt").string();

    auto saved = c.ask<proto::SaveFileResult>(proto::SaveFile{c.session, file, {'h', 'i', '\n'}});
    ASSERT_TRUE(saved);
    EXPECT_FALSE(saved->error) << *saved->error;
    EXPECT_EQ(read_text(file), "hi\n");

    auto fetched = c.ask<proto::FileContent>(proto::FetchFile{c.session, file, 100});
    ASSERT_TRUE(fetched);
    EXPECT_FALSE(fetched->error) << *fetched->error;
    EXPECT_EQ(std::string(fetched->data.begin(), fetched->data.end()), "hi\n");

    auto listed = c.ask<proto::PathContentList>(proto::ListPathContent{c.session, dir.string()});
    ASSERT_TRUE(listed);
    std::set<std::string> names;
    for (const auto& item : listed->items)
        names.insert(item.name);
    EXPECT_EQ(names, (std::set<std::string>{"a.txt", "sub"}));
}

TEST(ClientRequestConnection, ALargeResponseBodyIsSpooledToAPrivateFileAndRemoved) {
    Connected c;
    ASSERT_TRUE(c.ok());
    const auto file = c.home.path() / "large.bin";
    const auto data = pattern(9 << 20, 7);
    write_file(file, data);

    // Watches the spool folder while the response arrives.
    std::atomic<bool> stop{false};
    std::set<std::string> seen;  // "<folder mode> <file mode>"
    std::thread watcher([&] {
        while (!stop) {
            std::error_code ec;
            for (const auto& entry : std::filesystem::directory_iterator(c.spool_dir(), ec)) {
                struct stat folder {
                }, spooled{};
                if (::stat(c.spool_dir().c_str(), &folder) == 0 &&
                    ::stat(entry.path().c_str(), &spooled) == 0)
                    seen.insert(fmt::format("{:o} {:o}", folder.st_mode & 0777, spooled.st_mode & 0777));
            }
            std::this_thread::sleep_for(200us);
        }
    });
    auto fetched = c.ask<proto::FileContent>(proto::FetchFile{c.session, file.string(), 10 << 20});
    stop = true;
    watcher.join();
    ASSERT_TRUE(fetched);
    EXPECT_FALSE(fetched->error);
    EXPECT_TRUE(fetched->data == data);
    EXPECT_EQ(seen, (std::set<std::string>{"700 600"}));
    EXPECT_TRUE(std::filesystem::is_empty(c.spool_dir()));
}

TEST(ClientRequestConnection, FoldersTravelBothWaysWhole) {
    Connected c;
    ASSERT_TRUE(c.ok());
    const auto source = c.home.path() / "source";
    make_tree(source, 200u << 20);

    // Down: the folder stream goes to the sink piece by piece.
    const auto down = c.home.path() / "down";
    auto writer = std::make_shared<TreeWriter>();
    writer->root = down;
    const auto before = resident_bytes();
    auto sink =
        std::make_shared<cc::StreamSink>([writer](cc::StreamEvent e) { return (*writer)(std::move(e)); });
    proto::DownloadStart start{"t-down", c.session, {source.string()}};
    auto queued = c.h.run(c.client->send_request_with_stream(start, sink));
    ASSERT_TRUE(queued) << queued.error();
    auto result = c.h.wait_message<proto::DownloadResult>(120s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->task_id, "t-down");
    EXPECT_FALSE(result->error) << *result->error;
    EXPECT_TRUE(writer->responded && writer->ended);
    EXPECT_TRUE(writer->decoder.finished()) << writer->error;
    EXPECT_TRUE(same_tree(source, down / "source"));
    EXPECT_LT(writer->peak_rss, before + (64u << 20)) << "before " << before;

    // Up: the body is read from the tree as the credit allows.
    const auto up = c.home.path() / "up";
    std::filesystem::create_directories(up);
    auto body = transport::OutboundBody::from_source(std::make_unique<transport::FolderStreamReader>(
        std::vector<transport::FolderStreamEntry>{{source, ""}}));
    auto sent = c.h.run(c.client->send_request_with_body(proto::UploadStart{"t-up", c.session, up.string()},
                                                         std::move(body)));
    ASSERT_TRUE(sent) << sent.error();
    auto uploaded = c.h.wait_message<proto::UploadResult>(120s);
    ASSERT_TRUE(uploaded);
    EXPECT_FALSE(uploaded->error) << *uploaded->error;
    EXPECT_EQ(uploaded->files, 1001u);
    EXPECT_TRUE(same_tree(source, up / "source"));
}

TEST(ClientRequestConnection, APastedFileIsStoredAndItsPathTypedIntoTheSession) {
    Connected c;
    ASSERT_TRUE(c.ok());
    auto started = c.h.run(c.client->start_terminal_session(c.session, 24, 200));
    ASSERT_TRUE(started) << started.error();
    // The paste travels on the request connection, beside the terminal's: output typed before the
    // terminal is attached would reach it only inside the attach's screen snapshot.
    ASSERT_TRUE(c.h.wait_event([&](const cc::ClientEvent& e) {
        const auto* m = std::get_if<cc::streaming::Message>(&e.message);
        return m && m->message.is<proto::HistorySnapshot>() &&
               m->message.get<proto::HistorySnapshot>().session_id == c.session;
    }));
    proto::TempFileUploadStart start{"t-paste", c.session, "notes.txt", "text/plain",
                                     core::TempFileUsage::InsertIntoTerminal{false}};
    auto sent = c.h.run(c.client->send_request_with_body(
        start, transport::OutboundBody::from_vec({'p', 'a', 's', 't', 'e', 'd'})));
    ASSERT_TRUE(sent) << sent.error();
    auto stored = c.h.wait_message<proto::TempFileUploadResult>();
    ASSERT_TRUE(stored);
    ASSERT_TRUE(stored->path) << stored->error.value_or("");
    EXPECT_EQ(read_text(*stored->path), "pasted");
    // The echo may come before the upload's result: output seen while waiting for it counts too.
    std::string typed;
    const auto typed_path = [&](const cc::ClientEvent& e) {
        const auto* m = std::get_if<cc::streaming::Message>(&e.message);
        if (m && m->message.is<proto::Output>()) {
            const auto& data = m->message.get<proto::Output>().data;
            typed.append(data.begin(), data.end());
        }
        return typed.find(*stored->path) != std::string::npos;
    };
    bool found = false;
    for (const auto& e : c.h.seen)
        found = typed_path(e) || found;
    EXPECT_TRUE(found || c.h.wait_event(typed_path)) << typed;
}

// A download whose sink refuses the first chunk is cancelled towards the server and not reported.
TEST(ClientRequestConnection, ASinkThatStopsItsDownloadCancelsItQuietly) {
    Connected c;
    ASSERT_TRUE(c.ok());
    const auto source = c.home.path() / "source";
    make_tree(source, 8u << 20);
    std::atomic<int> chunks{0};
    auto sink = std::make_shared<cc::StreamSink>([&](cc::StreamEvent e) {
        if (std::holds_alternative<cc::stream_event::Chunk>(e)) ++chunks;
        return false;
    });
    auto queued = c.h.run(
        c.client->send_request_with_stream(proto::DownloadStart{"t", c.session, {source.string()}}, sink));
    ASSERT_TRUE(queued);
    // The connection goes on: the next request is answered, and nothing was reported.
    auto listed = c.ask<proto::PathContentList>(proto::ListPathContent{c.session, source.string()}, 30s);
    ASSERT_TRUE(listed);
    // The first chunk can come after that answer on a busy machine; none may follow it.
    ASSERT_TRUE(poll_until([&] { return chunks.load() >= 1; }));
    c.h.drain(500ms);
    EXPECT_EQ(chunks.load(), 1);
    EXPECT_EQ(Harness::count<cc::streaming::RequestFailed>(c.h.seen), 0u);
    EXPECT_EQ(Harness::count<cc::streaming::Message>(c.h.seen) > 0, true);
    for (const auto& e : c.h.seen)
        if (const auto* m = std::get_if<cc::streaming::Message>(&e.message))
            EXPECT_FALSE(m->message.is<proto::DownloadResult>());
}

TEST(ClientRequestConnection, AnUnansweredRequestIsCancelledWhenIdle) {
    cc::ConnectionTimings timings;
    timings.request.idle = 1s;
    timings.request.tick = 100ms;
    Connected c(timings, true);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.proxy->wait_connections(2));
    c.proxy->hold(1);  // the server's answers on the request connection stay in the proxy
    const auto sent = std::chrono::steady_clock::now();
    c.send(proto::FetchFile{c.session, "/etc/hostname", 100});
    // On a loaded machine the set-up's own listing can outlast the short idle limit too.
    auto failed = c.wait_failure(::quarn::test::kDeadline, "FetchFile");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->error, "request idle timeout");
    EXPECT_EQ(failed->session_id, c.session);
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 1s);
    // The connection itself lives on.
    c.proxy->release();
    auto listed = c.ask<proto::PathContentList>(proto::ListPathContent{c.session, "/"});
    EXPECT_TRUE(listed);
}

// A download's frames stop arriving right after a chunk: the connection still sends what is queued and
// keeps its ticks, so a request made then is sent and timed out for idleness.
TEST(ClientRequestConnection, RequestsAndTicksGoOnWhileADownloadStallsMidFlow) {
    cc::ConnectionTimings timings;
    timings.request.idle = 2s;
    timings.request.tick = 100ms;
    Connected c(timings, true);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.proxy->wait_connections(2));
    const auto file = c.home.path() / "large.bin";
    write_file(file, pattern(32u << 20, 3));
    std::atomic<int> chunks{0};
    auto* proxy = &*c.proxy;
    auto sink = std::make_shared<cc::StreamSink>([&chunks, proxy](cc::StreamEvent e) {
        if (std::holds_alternative<cc::stream_event::Chunk>(e) && chunks++ == 0) proxy->hold(1);
        return true;
    });
    auto queued = c.h.run(c.client->send_request_with_stream(
        proto::DownloadStart{"t-stall", c.session, {file.string()}}, sink));
    ASSERT_TRUE(queued);
    // The chunks already on their way have arrived: the last frame the connection took was a chunk.
    int seen = -1;
    ASSERT_TRUE(poll_until(
        [&] {
            const int now = chunks.load();
            return now > 0 && std::exchange(seen, now) == now;
        },
        ::quarn::test::kDeadline, 300ms));
    c.send(proto::FetchFile{c.session, "/etc/hostname", 100});
    auto failed = c.wait_failure(::quarn::test::kDeadline, "FetchFile");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->error, "request idle timeout");
}

TEST(ClientRequestConnection, EveryPendingRequestOfALostConnectionIsReported) {
    Connected c({}, true);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.proxy->wait_connections(2));
    c.proxy->hold(1);
    c.send(proto::FetchFile{c.session, "/etc/hostname", 100});
    c.send(proto::ListPathContent{c.session, "/"});
    auto sink = std::make_shared<cc::StreamSink>([](cc::StreamEvent) { return true; });
    auto queued = c.h.run(c.client->send_request_with_stream(
        proto::DownloadStart{"t-lost", c.session, {"/etc/hostname"}}, sink));
    ASSERT_TRUE(queued);
    std::this_thread::sleep_for(300ms);
    c.server.reset();  // killed
    c.proxy->cut(1);
    std::map<std::string, cc::streaming::RequestFailed> failures;
    for (int i = 0; i < 3; ++i) {
        auto failed = c.wait_failure();
        ASSERT_TRUE(failed) << i;
        EXPECT_EQ(failed->error, "request connection was lost");
        failures.emplace(failed->kind, *failed);
    }
    EXPECT_EQ(failures.size(), 3u);
    ASSERT_TRUE(failures.contains("DownloadStart"));
    EXPECT_EQ(failures.at("DownloadStart").task_id, "t-lost");
    EXPECT_TRUE(failures.contains("FetchFile"));
    EXPECT_TRUE(failures.contains("ListPathContent"));
}

// The server goes away: the request connection is tried again after 250 ms, 500 ms, 1 s, 2 s, 4 s, then
// every 5 s; a client of the restarted server is answered.
TEST(ClientRequestConnection, ReconnectsWithBackOffWhileTheServerIsDown) {
    Connected c({}, true);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.proxy->wait_connections(2));
    const auto port = c.server->port();
    // Counted before the server goes: on a loaded machine its exit can outlast the first retry.
    const auto first = c.proxy->accept_times().size();
    c.server.reset();
    c.proxy->cut(1);
    // Six attempts take 12.75 s on an idle machine; more on a loaded one.
    ASSERT_TRUE(poll_until([&] { return c.proxy->accept_times().size() >= first + 6; }));
    const auto times = c.proxy->accept_times();
    const std::vector<int> expected = {500, 1000, 2000, 4000, 5000};  // after the first retry at 250 ms
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto gap =
            std::chrono::duration_cast<std::chrono::milliseconds>(times[first + i + 1] - times[first + i])
                .count();
        EXPECT_GE(gap, expected[i]) << i;
        EXPECT_LT(gap, expected[i] + 1000) << i;  // a loaded machine
    }

    RealServer again(c.home.path(), {}, port);
    ASSERT_TRUE(again.ready());
    Harness h;
    auto client = h.connect(again.url("localhost"));
    ASSERT_TRUE(client) << client.error();
    auto session = create_session(h, *client);
    ASSERT_TRUE(session);
    ASSERT_TRUE(client->send_message(proto::ListPathContent{*session, "/"}));
    EXPECT_TRUE(h.wait_message<proto::PathContentList>());
}

// The server refuses relay request connections: a request for another server is reported once its
// route's drain time has passed.
TEST(ClientRequestConnection, ARefusedRelayRouteReportsItsRequest) {
    cc::ConnectionTimings timings;
    timings.request.drain = 1s;
    Connected c(timings);
    ASSERT_TRUE(c.ok());
    proto::BootSimulator boot;
    boot.server_id = "elsewhere";
    boot.spec = "phone";
    c.send(boot);
    auto failed = c.wait_failure();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->kind, "BootSimulator");
    EXPECT_TRUE(failed->error.starts_with("request route elsewhere could not connect: ")) << failed->error;
}

}  // namespace
}  // namespace quarn::test
