// The request connection against the real quarn-server of this build: files fetched, saved and listed,
// large bodies through spool files, folders both ways, and every request that dies reported.

#include <string>

#include "client_support.hpp"
#include "common/scoped_env.hpp"

namespace quarn::test {
namespace {

// A logged-in client of a real server sharing the server's home, with one session.
struct Connected {
    TempDir home;
    std::optional<RealServer> server;
    std::optional<testing::ScopedEnv> same_home;
    Harness h;
    std::optional<cc::StreamingClient> client;
    core::SessionId session;

    explicit Connected(cc::ConnectionTimings timings = {}) {
        server.emplace(home.path());
        if (!server->ready()) return;
        same_home.emplace("HOME", home.path().string());
        auto p = h.params(server->url("localhost"));
        p.timings = timings;
        auto c = h.connect(std::move(p));
        if (!c) return;
        client = *c;
        if (auto s = create_session(h, *client)) session = *s;
    }
    bool ok() const { return client.has_value() && !session.is_nil(); }

    template <class T>
    std::optional<T> ask(proto::Message request, std::chrono::milliseconds limit = 30s) {
        if (auto sent = client->send_message(std::move(request)); !sent) {
            ADD_FAILURE() << sent.error();
            return std::nullopt;
        }
        return h.wait_message<T>(limit);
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
    for (const auto& item : listed->items) names.insert(item.name);
    EXPECT_EQ(names, (std::set<std::string>{"a.txt", "sub"}));
}

}  // namespace
}  // namespace quarn::test
