// File transfers: the list's helpers, the download writer on crafted streams, and uploads, downloads
// and dropped files through the real server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/app_state/drag_staging.hpp"
#include "app/app_state/transfer.hpp"
#include "app/support/harness.hpp"
#include "app/support/servers.hpp"
#include "app_widgets/terminal/screen_text.hpp"
#include "core/protocol/messages.hpp"
#include "transport/folder_stream.hpp"

namespace quarn::app {
namespace {

namespace fs = std::filesystem;
using app_state::AppState;
using app_state::TransferState;
using app_state::WindowId;
using transport::FolderFrameWriter;
using namespace std::chrono_literals;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}
std::span<const std::uint8_t> bytes_of(const std::vector<std::uint8_t>& v) {
    return v;
}

TEST(Transfers, NamesSizesAndTheList) {
    const std::vector<std::pair<std::uint64_t, std::string>> sizes = {
        {0, "0 B"},          {1023, "1023 B"},       {1024, "1.0 KB"},         {1536, "1.5 KB"},
        {1048576, "1.0 MB"}, {1ULL << 40, "1.0 TB"}, {1ULL << 52, "4096.0 TB"}};
    for (const auto& [n, text] : sizes)
        EXPECT_EQ(app_state::format_transfer_bytes(n), text) << n;
    const std::vector<std::pair<std::string, std::string>> names = {
        {"/a/b/", "b"}, {"C:\\dir\\x.txt", "x.txt"}, {"/", "file"}, {"", "file"}, {"plain", "plain"}};
    for (const auto& [path, name] : names)
        EXPECT_EQ(app_state::remote_file_name(path), name) << path;
    EXPECT_EQ(app_state::transfer_display_name("a.txt", 1), "a.txt");
    EXPECT_EQ(app_state::transfer_display_name("a.txt", 3), "a.txt +2");

    app_state::TransferManager m;
    m.push_task({.id = "first"});
    m.push_task({.id = "second"});
    ASSERT_EQ(m.tasks.size(), 2u);
    EXPECT_EQ(m.tasks[0].id, "second");
    EXPECT_EQ(m.tasks[0].sequence, 2u);
    EXPECT_EQ(m.tasks[1].sequence, 1u);
}

TEST(Transfers, StagingFoldersAreRecognisedByTheirFormOnly) {
    const fs::path root = app_state::drag_staging_root();
    EXPECT_TRUE(app_state::is_drag_staging_dir(app_state::new_drag_staging_dir()));
    EXPECT_TRUE(app_state::is_drag_staging_dir(root / "0b6e3c1a-7d2f-4c3b-9a1e-2f4d5c6b7a80"));
    for (const fs::path& p :
         {root, root / "notes", root.parent_path() / "other" / "0b6e3c1a-7d2f-4c3b-9a1e-2f4d5c6b7a80",
          root / "0b6e3c1a-7d2f-4c3b-9a1e-2f4d5c6b7a80" / "x", fs::path("/")})
        EXPECT_FALSE(app_state::is_drag_staging_dir(p)) << p;
    // A folder of another form is refused and kept.
    test::TempHome home;
    const fs::path kept = home.path() / "0b6e3c1a-7d2f-4c3b-9a1e-2f4d5c6b7a80";
    fs::create_directories(kept);
    app_state::schedule_staging_cleanup(kept);
    EXPECT_TRUE(fs::exists(kept));
}

struct Writer : ::testing::Test {
    test::TempHome home;
    fs::path root = home.path() / "down";
    std::shared_ptr<transport::FolderStreamControl> control =
        std::make_shared<transport::FolderStreamControl>();
    std::unique_ptr<app_state::DownloadWriter> writer;
    void SetUp() override {
        fs::create_directories(root);
        writer = std::make_unique<app_state::DownloadWriter>(root, control);
    }
    static std::vector<std::uint8_t> file(std::string_view path, std::string_view data) {
        std::vector<std::uint8_t> out;
        FolderFrameWriter::file_begin(out, path, data.size());
        FolderFrameWriter::chunk(out,
                                 std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
        FolderFrameWriter::file_end(out, 0);
        return out;
    }
    // Every file under the test's home, relative to it.
    std::set<std::string> files() {
        std::set<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(home.path()))
            if (e.is_regular_file()) out.insert(fs::relative(e.path(), home.path()).string());
        return out;
    }
};

TEST_F(Writer, RefusedPathsWriteNothingOutsideAndTheStreamGoesOn) {
    fs::create_directories(home.path() / "outside");
    fs::create_directory_symlink(home.path() / "outside", root / "link");
    std::vector<std::uint8_t> stream;
    for (const char* bad : {"../x", "/etc/x", "a/../../x", "a\\..\\..\\x", "./x", "a//x", "link/x"}) {
        auto f = file(bad, "evil");
        stream.insert(stream.end(), f.begin(), f.end());
    }
    auto good = file("dir/good.txt", "fine");
    stream.insert(stream.end(), good.begin(), good.end());
    FolderFrameWriter::end(stream);
    // Piece by piece, as a body arrives.
    for (std::size_t i = 0; i < stream.size(); i += 7)
        ASSERT_TRUE(writer->push(std::span(stream).subspan(i, std::min<std::size_t>(7, stream.size() - i))));
    EXPECT_TRUE(writer->ended());
    EXPECT_EQ(files(), (std::set<std::string>{"down/dir/good.txt"}));
    EXPECT_EQ(read(root / "dir/good.txt"), "fine");
    // Only what was stored counts.
    EXPECT_EQ(control->completed_files.load(), 1u);
    EXPECT_EQ(control->completed_bytes.load(), 4u);
}

TEST_F(Writer, BrokenFramesAbortTheStream) {
    const std::vector<std::vector<std::uint8_t>> streams = [] {
        std::vector<std::uint8_t> chunk_first;
        FolderFrameWriter::chunk(chunk_first, std::vector<std::uint8_t>{'x'});
        std::vector<std::uint8_t> too_long;
        FolderFrameWriter::file_begin(too_long, "a.txt", 2);
        FolderFrameWriter::chunk(too_long, std::vector<std::uint8_t>{'1', '2', '3'});
        return std::vector{chunk_first, too_long, std::vector<std::uint8_t>{99}};
    }();
    for (const auto& s : streams) {
        app_state::DownloadWriter w(root, control);
        EXPECT_TRUE(w.push(bytes_of(s)));
        EXPECT_TRUE(w.aborted());
        auto after = file("later.txt", "x");
        w.push(bytes_of(after));
    }
    for (const auto& name : files())
        EXPECT_TRUE(name == "down/a.txt") << name;
    EXPECT_LE(fs::exists(root / "a.txt") ? fs::file_size(root / "a.txt") : 0, 2u);
}

TEST_F(Writer, ExistingFilesGetCopyNamesAndACancelStops) {
    write(root / "notes.txt", "old");
    for (const char* content : {"one", "two"}) {
        app_state::DownloadWriter w(root, control);
        auto f = file("notes.txt", content);
        ASSERT_TRUE(w.push(bytes_of(f)));
    }
    EXPECT_EQ(read(root / "notes.txt"), "old");
    EXPECT_EQ(read(root / "notes copy.txt"), "one");
    EXPECT_EQ(read(root / "notes copy 2.txt"), "two");
    struct stat st {};
    ASSERT_EQ(::stat((root / "notes copy.txt").c_str(), &st), 0);
    EXPECT_EQ(
        st.st_mode & 0777, 0666 & ~[] {
            const mode_t m = ::umask(0);
            ::umask(m);
            return m;
        }());
    control->cancelled = true;
    auto f = file("more.txt", "x");
    EXPECT_FALSE(writer->push(bytes_of(f)));
    EXPECT_FALSE(fs::exists(root / "more.txt"));
}

// ---- with the real server ------------------------------------------------------------------------

struct LiveTransfers : ::testing::Test {
    void SetUp() override {
        server.emplace(home.path(), "correct-horse-42", test::free_port(), "",
                       std::vector<std::string>{"SHELL=/bin/bash"});
        ASSERT_TRUE(server->ready());
        h.emplace();
        h->connect();
        ASSERT_TRUE(h->run_until([&](AppState& s) {
            auto a = s.active_session_id_for_window(WindowId{1});
            if (!a) return false;
            id = *a;
            // Typed text is kept once the shell shows its prompt.
            const auto text = test::screen_text(s, id);
            return s.streamed_sessions.contains(id) &&
                   (text.find("# ") != std::string::npos || text.find("$ ") != std::string::npos);
        })) << ::testing::PrintToString(h->status_texts());
    }
    void TearDown() override {
        h.reset();
        server.reset();
    }
    // Turns until the task is no longer running; its state.
    std::optional<app_state::TransferTask> finish(const std::string& display_name,
                                                  std::chrono::seconds limit = 180s) {
        std::optional<app_state::TransferTask> done;
        h->run_until(
            [&](AppState& s) {
                for (const auto& t : s.transfers.tasks)
                    if (t.display_name == display_name && t.state != TransferState::Running) done = t;
                return done.has_value();
            },
            limit);
        return done;
    }
    std::size_t transfer_events() const {
        return std::ranges::count_if(h->events, [](const auto& e) {
            return app_state::holds<app_state::model_event::TransfersChanged>(e);
        });
    }

    test::TempHome home;
    quarn::testing::ScopedEnv shell{"SHELL", "/bin/bash"};
    std::optional<test::TestServer> server;
    std::optional<test::Harness> h;
    core::SessionId id;
};

bool same_file(const fs::path& a, const fs::path& b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    if (!x || !y) return false;
    std::vector<char> bx(1 << 16), by(1 << 16);
    for (;;) {
        x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
        y.read(by.data(), static_cast<std::streamsize>(by.size()));
        if (x.gcount() != y.gcount() || !std::equal(bx.begin(), bx.begin() + x.gcount(), by.begin()))
            return false;
        if (x.gcount() == 0) return true;
    }
}

TEST_F(LiveTransfers, ATreeGoesUpWholeAndComesBackBesideWhatIsThere) {
    const fs::path source = home.path() / "src" / "tree";
    write(source / "notes.txt", "notes");
    write(source / "empty", "");
    write(source / "ünïcödé ✓" / "深い" / "f.txt", "deep");
    {
        std::ofstream big(source / "big.bin", std::ios::binary);
        std::string block(1 << 20, '\0');
        for (int i = 0; i < 100; ++i) {
            for (std::size_t j = 0; j < block.size(); j += 4096)
                block[j] = static_cast<char>(i + j);
            big.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    const fs::path remote = home.path() / "remote";
    fs::create_directories(remote);
    const auto events_before = transfer_events();
    const auto started = std::chrono::steady_clock::now();
    {
        auto s = h->state();
        app_state::start_upload(*s, id, remote.string(), {source});
        ASSERT_EQ(s->transfers.tasks.size(), 1u);
        EXPECT_EQ(s->transfers.tasks[0].display_name, "tree");
    }
    auto up = finish("tree");
    ASSERT_TRUE(up);
    EXPECT_EQ(up->state, TransferState::Done) << up->error.value_or("");
    constexpr std::uint64_t kTreeBytes = 5 + 4 + 100 * (1 << 20);
    EXPECT_EQ(up->files_done, 4u);
    EXPECT_EQ(up->bytes_done, kTreeBytes);
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Progress is sampled: at most four a second, beside the start and the result.
    EXPECT_LE(static_cast<double>(transfer_events() - events_before), 4 * seconds + 3);
    for (const char* rel : {"notes.txt", "empty", "ünïcödé ✓/深い/f.txt", "big.bin"})
        EXPECT_TRUE(same_file(source / rel, remote / "tree" / rel)) << rel;

    // Down twice into a folder that holds the file already.
    const fs::path local = home.path() / "local";
    write(local / "notes.txt", "mine");
    for (int i = 0; i < 2; ++i) {
        {
            auto s = h->state();
            app_state::start_download(*s, WindowId{1}, local, id, {(remote / "tree" / "notes.txt").string()},
                                      false);
            EXPECT_TRUE(s->transfers.list_changed);
        }
        auto down = finish("notes.txt");
        ASSERT_TRUE(down);
        EXPECT_EQ(down->state, TransferState::Done) << down->error.value_or("");
        EXPECT_EQ(down->files_done, 1u);
        EXPECT_EQ(down->bytes_done, 5u);
        auto s = h->state();
        s->transfers.tasks.clear();
    }
    EXPECT_EQ(read(local / "notes.txt"), "mine");
    EXPECT_EQ(read(local / "notes copy.txt"), "notes");
    EXPECT_EQ(read(local / "notes copy 2.txt"), "notes");

    // Dragged out: the whole tree into a staging folder, its counts those of the files stored.
    app_state::make_drag_staging_root();
    const fs::path staging = app_state::new_drag_staging_dir();
    {
        auto s = h->state();
        app_state::start_download(*s, WindowId{1}, staging, id, {(remote / "tree").string()}, true, staging);
    }
    auto dragged = finish("tree");
    ASSERT_TRUE(dragged);
    EXPECT_EQ(dragged->state, TransferState::Done) << dragged->error.value_or("");
    EXPECT_EQ(dragged->files_done, 4u);
    EXPECT_EQ(dragged->bytes_done, kTreeBytes);
    EXPECT_TRUE(same_file(source / "big.bin", staging / "tree" / "big.bin"));
    {
        auto s = h->state();
        ASSERT_TRUE(s->transfers.drag_out_ready);
        EXPECT_EQ(*s->transfers.drag_out_ready, std::vector<std::string>{(staging / "tree").string()});
        s->transfers.drag_out_ready.reset();
        s->transfers.tasks.clear();
    }
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    {
        auto s = h->state();
        EXPECT_TRUE(s->transfers.handles.empty());
    }
    EXPECT_TRUE(h->run_until([](AppState& s) { return s.transfers.live_pollers->load() == 0; }));
}

TEST_F(LiveTransfers, AServerThatStopsMidTransferFailsItAndLeavesNoPoller) {
    const fs::path remote = home.path() / "big";
    fs::create_directories(remote);
    {
        std::ofstream big(remote / "big.bin", std::ios::binary);
        std::string block(1 << 20, 'x');
        for (int i = 0; i < 400; ++i)
            big.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    const fs::path local = home.path() / "local";
    fs::create_directories(local);
    {
        auto s = h->state();
        app_state::start_download(*s, WindowId{1}, local, id, {remote.string()}, false);
    }
    // Stopped once bytes flow.
    ASSERT_TRUE(h->run_until(
        [&](AppState& s) { return !s.transfers.tasks.empty() && s.transfers.tasks[0].bytes_done > 0; }));
    server->kill();
    // Failed with an error, or gone with the connection's reset; nothing keeps running.
    EXPECT_TRUE(h->run_until(
        [](AppState& s) {
            const bool settled =
                s.transfers.tasks.empty() ||
                (s.transfers.tasks[0].state == TransferState::Failed && s.transfers.tasks[0].error);
            return settled && s.transfers.handles.empty() && s.transfers.live_pollers->load() == 0;
        },
        60s));
}

TEST_F(LiveTransfers, WithoutAClientADownloadFailsAtOnce) {
    auto s = h->state();
    s->client.reset();
    app_state::start_download(*s, WindowId{1}, home.path(), id, {"/x/y.txt"}, false);
    ASSERT_EQ(s->transfers.tasks.size(), 1u);
    EXPECT_EQ(s->transfers.tasks[0].state, TransferState::Failed);
    EXPECT_EQ(s->transfers.tasks[0].error, "Not connected");
    EXPECT_TRUE(s->transfers.handles.empty());
    EXPECT_TRUE(app_state::start_download(*s, WindowId{1}, home.path(), id, {}, false).empty());
}

TEST_F(LiveTransfers, DroppedFilesAreStoredAndTheirPathsTyped) {
    const fs::path a = home.path() / "drop" / "a b.txt";
    write(a, "dropped-one");
    const fs::path missing = home.path() / "drop" / "gone.txt";
    {
        auto s = h->state();
        const std::string typed = "PS1='$ '; clear; cat ";
        s->send_input_to_session(id, {typed.begin(), typed.end()});
    }
    ASSERT_TRUE(h->run_until([&](AppState& s) {
        return test::screen_text(s, id).find("cat") != std::string::npos;
    })) << test::screen_text(*h->state(), id);
    // The server stores the file and types its path after what is on the line.
    h->runtime()->spawn(
        app_state::upload_dropped_temp_files(h->client(), h->sender(), WindowId{1}, id, {a}, false));
    {
        // The typed path arrives after the upload, whole up to its closing quote; a line end runs it.
        ASSERT_TRUE(h->run_until([&](AppState& s) { return test::shows_joined(s, id, "a b.txt'"); }))
            << test::screen_text(*h->state(), id);
        auto s = h->state();
        s->send_input_to_session(id, {'\r'});
    }
    // The file has no line end, so the prompt comes back on its row: the screen settles on that one row.
    // A path typed twice or wrongly, or a file stored with other bytes, shows otherwise.
    EXPECT_TRUE(h->run_until([&](AppState& s) {
        return test::rows(test::screen_text(s, id)) == std::vector<std::string>{"dropped-one$"};
    })) << test::screen_text(*h->state(), id);

    // A file that cannot be read stops the rest and names the upload in the status line.
    h->runtime()->spawn(
        app_state::upload_dropped_temp_files(h->client(), h->sender(), WindowId{1}, id, {missing, a}, false));
    EXPECT_TRUE(h->run_until([&](AppState&) {
        for (const auto& t : h->status_texts())
            if (t.starts_with("TempFileUpload: " + missing.string() + ": ")) return true;
        return false;
    })) << ::testing::PrintToString(h->status_texts());
    h->runtime()->spawn(
        app_state::upload_dropped_temp_files(nullptr, h->sender(), WindowId{1}, id, {a}, false));
    EXPECT_TRUE(h->run_until([&](AppState&) { return h->has_status("TempFileUpload: Not connected"); }));
}

}  // namespace
}  // namespace quarn::app
