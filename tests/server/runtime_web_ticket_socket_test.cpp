// The socket on which the running server hands Web UI tickets to this user's own commands.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "common/test_deadline.hpp"
#include "common/test_process.hpp"
#include "core/json/document.hpp"
#include "server/runtime/web_ticket_socket.hpp"

namespace quarn::server::runtime {
namespace {

using namespace std::chrono_literals;

// A client that connects and then says nothing.
int silent_client(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

TEST(WebTicketSocket, HandsOutFreshTicketsAndSaysWhenNoServerListens) {
    test::TempDir dir;
    const auto path = dir / "s.sock";
    auto before = request_web_ticket(path, 2s);
    ASSERT_FALSE(before);
    EXPECT_TRUE(before.error().not_running);

    std::atomic<int> issued = 0;
    auto socket = WebTicketSocket::start(path, 8781, [&]() -> expected<std::string, std::string> {
        return "ticket-" + std::to_string(++issued);
    });
    ASSERT_TRUE(socket) << socket.error();
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A peer that connects and stays silent is dropped after its time-out; the next one is served.
    const int silent = silent_client(path);
    for (const char* expected : {"ticket-1", "ticket-2"}) {
        auto reply = request_web_ticket(path, test::kDeadline);
        ASSERT_TRUE(reply) << reply.error().message;
        EXPECT_EQ(reply->port, 8781);
        EXPECT_EQ(reply->ticket, expected);
    }
    ::close(silent);

    // The server's refusal reaches the command as its text.
    socket->reset();
    socket = WebTicketSocket::start(path, 8781, []() -> expected<std::string, std::string> {
        return unexpected(std::string("the Web UI is not available"));
    });
    ASSERT_TRUE(socket);
    auto refused = request_web_ticket(path, test::kDeadline);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().not_running);
    EXPECT_EQ(refused.error().message, "the Web UI is not available");

    // A socket left behind by a server that ended without removing it counts as no server.
    const int stale = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socket->reset();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(stale);
    auto after = request_web_ticket(path, 2s);
    ASSERT_FALSE(after);
    EXPECT_TRUE(after.error().not_running) << after.error().message;
}

// Another user who can reach the socket (here its folder and mode are opened up for the test) is still
// refused by its uid: no ticket, no answer.
TEST(WebTicketSocket, RefusesAPeerOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    test::TempDir dir;
    const auto path = dir / "s.sock";
    std::atomic<int> issued = 0;
    auto socket = WebTicketSocket::start(path, 8781, [&]() -> expected<std::string, std::string> {
        return "ticket-" + std::to_string(++issued);
    });
    ASSERT_TRUE(socket) << socket.error();
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    const std::string line = core::json::write_document(WebTicketRequest{}).value_or("{}") + "\n";
    const auto stranger = test::run_process({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                             "/usr/bin/python3", "-c",
                                             "import socket, sys\n"
                                             "s = socket.socket(socket.AF_UNIX)\n"
                                             "s.settimeout(30)\n"
                                             "s.connect(sys.argv[1])\n"
                                             "try:\n"
                                             "    s.sendall(sys.argv[2].encode())\n"
                                             "    reply = s.recv(4096)\n"
                                             "except (BrokenPipeError, ConnectionResetError):\n"
                                             "    reply = b''\n"
                                             "print('reply:' + reply.decode())\n",
                                             path.string(), line});
    EXPECT_EQ(stranger.exit_code, 0) << stranger.err;
    EXPECT_EQ(stranger.out, "reply:\n");
    EXPECT_EQ(issued, 0);
    // The owner is still served.
    auto reply = request_web_ticket(path, test::kDeadline);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->ticket, "ticket-1");
}

}  // namespace
}  // namespace quarn::server::runtime
