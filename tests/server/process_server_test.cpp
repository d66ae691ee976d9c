// quarn-server started for real in a temporary home: the lock, the ports, the listeners and TLS.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "common/test_deadline.hpp"
#include "process_fixtures/support.hpp"

namespace quarn::test {
namespace {

// Builds the text logged for one family's client listener: port 12000 with v6 set gives "Server
// listening on [::]:12000 with TLS enabled".
std::string listening_line(std::uint16_t port, bool v6) {
    return std::string("Server listening on ") + (v6 ? "[::]:" : "0.0.0.0:") + std::to_string(port) +
           " with TLS enabled";
}

// A raw TCP client of 127.0.0.1:port.
int connect_local(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        // Nothing listening on the port yet is an ordinary result: start_without_output calls
        // again until it gets a descriptor.
        return -1;
    }
    // The descriptor now belongs to the caller, who has to close it.
    return fd;
}

TEST(ServerProcess, AcceptsTlsOnBothFamiliesWithTheCertificateOfItsPrivateCa) {
    TempDir home;
    // Two picks cannot be the same port: the first keeps its lock file open, and flock refuses a
    // second open of that file even within one process.
    const std::uint16_t port = free_port(), config_port = free_port();
    ServerProcess server(home.path(), port, config_port);
    ASSERT_TRUE(server.wait_for("Starting terminal relay server on port " + std::to_string(port)));
    ASSERT_TRUE(server.wait_for("Loading managed CA-signed TLS identity"));
    // Both listeners have to be up before the clients below connect, because tls_connect makes a
    // single attempt.
    ASSERT_TRUE(server.wait_for(listening_line(port, true)));
    ASSERT_TRUE(server.wait_for(listening_line(port, false)));

    const auto folder = cert_folder(home.path());
    const auto root = folder / "root-ca.pem";
    // The certificate has to be valid for both loopback addresses and for the name localhost, so
    // each target brings the check that fits it.
    const struct {
        std::string target;
        std::vector<std::string> verify;
    } peers[] = {{"127.0.0.1:" + std::to_string(port), {"-verify_ip", "127.0.0.1"}},
                 {"[::1]:" + std::to_string(port), {"-verify_ip", "::1"}},
                 {"localhost:" + std::to_string(port), {"-verify_hostname", "localhost"}}};
    for (const auto& peer : peers) {
        auto r = tls_connect(peer.target, root, peer.verify);
        EXPECT_EQ(r.exit_code, 0) << peer.target << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find("Verify return code: 0 (ok)"), std::string::npos) << r.out;
        // presented_certificate stops right after the END tag, so the line break that ends the
        // file is added here. Equality also means that server.crt holds this one certificate and
        // nothing else.
        EXPECT_EQ(presented_certificate(r.out) + "\n", read_text(folder / "server.crt")) << peer.target;
    }

    // Keys are private; the folder is the owner's alone.
    for (const auto& [path, mode] : {std::pair{folder / "server.key", 0600},
                                     std::pair{folder / "root-ca.key", 0600}, std::pair{folder, 0700}}) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        // st_mode also carries the file type, so the mask keeps the nine permission bits; without
        // it neither the files nor the folder would match.
        EXPECT_EQ(st.st_mode & 0777, static_cast<unsigned>(mode)) << path;
    }
}

TEST(ServerProcess, ASecondInstanceOfTheSameUserExitsWithStatusZero) {
    TempDir home;
    const std::uint16_t port = free_port(), config_port = free_port();
    ServerProcess first(home.path(), port, config_port);
    // The first server has to be well under way before the second starts; started together, either
    // could be the one that exits.
    ASSERT_TRUE(first.wait_for(listening_line(port, false)));

    // The second run has the same home but a client port of its own, so that the lock and not a
    // port clash is what ends it.
    auto second = run_process(
        with_env({"HOME=" + home.path().string(), "PORT=" + std::to_string(free_port())}, {server_binary()}));
    EXPECT_EQ(second.exit_code, 0);
    const std::string lock = (home.path() / ".ostrelterminal" / "quarn-server.lock").string();
    EXPECT_NE(
        second.out.find("Another quarn-server instance is already running (lock=" + lock + "); exiting."),
        std::string::npos)
        << second.out;
    // A listening line would mean that the second instance went on to serve beside the first.
    EXPECT_EQ(second.out.find("Server listening"), std::string::npos);

    // The key actions still work next to a running server, with a warning.
    auto set = run_server_cli(home.path(), {"--set-secret-key", "abcdefghijkl"});
    EXPECT_EQ(set.exit_code, 0);
    EXPECT_NE(set.err.find("Warning: a quarn-server instance is currently running."), std::string::npos)
        << set.err;
}

TEST(ServerProcess, ClientPortTakenOnBothFamiliesFailsStartUpWithBothErrors) {
    TempDir home;
    const std::uint16_t port = free_port();
    // bind_port makes the IPv6 socket IPv6-only, so the IPv4 bind of the same port on the next
    // line does not collide with it.
    const int v6 = bind_port(AF_INET6, port, true);
    const int v4 = bind_port(AF_INET, port, true);
    ASSERT_GE(v6, 0);
    ASSERT_GE(v4, 0);
    // The server is expected to end by itself, so run_process can wait for it. Both sockets stay
    // open until it has returned.
    auto r = run_process(with_env({"HOME=" + home.path().string(), "PORT=" + std::to_string(port),
                                   "CONFIG_PORT=" + std::to_string(free_port())},
                                  {server_binary()}));
    ::close(v6);
    ::close(v4);
    // Status 1 sets a failed start apart from the status 0 of a second instance.
    EXPECT_EQ(r.exit_code, 1);
    const std::string p = std::to_string(port);
    EXPECT_NE(r.out.find("Server error: Failed to bind terminal relay server listener: [::]:" + p +
                         " (Address already in use); 0.0.0.0:" + p + " (Address already in use). Port " + p +
                         " is in use by another program; set \"relay_port\" in " +
                         (home.path() / ".ostrelterminal" / "server.json").string() +
                         " (or the PORT environment variable) to a free port"),
              std::string::npos)
        << r.out;
}

// Another program on 127.0.0.1 at the Web UI port: the terminals are served, the Web UI is not (not on
// [::1] alone either), and `quarn-server --open` gets the reason and the way on instead of a ticket
// that a browser would carry to that program.
TEST(ServerProcess, AWebUiPortHeldByAnotherProgramGivesNoTicket) {
    TempDir home;
    const std::uint16_t port = free_port();
    const std::uint16_t config_port = free_port();
    const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(config_port);
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(other, 4), 0);
    ServerProcess server(home.path(), port, config_port);
    // The same sentence is expected twice: in the server's own output and in the error that --open
    // prints.
    const std::string way_on = "Port " + std::to_string(config_port) +
                               " is in use by another program; set \"config_port\" in " +
                               (home.path() / ".ostrelterminal" / "server.json").string() +
                               " (or the CONFIG_PORT environment variable) to a free port";
    EXPECT_TRUE(server.wait_for("Config server exited: " + way_on)) << server.transcript();
    ASSERT_TRUE(server.wait_for(listening_line(port, false)));
    // The --open command below gets its answer from the running server, so the server has to be
    // ready for local commands first.
    ASSERT_TRUE(server.wait_for("Serving Web UI tickets to local commands"));
    // With this PATH no helper program can be found by name. The server itself still starts,
    // because server_binary() contains a slash and needs no search.
    auto open = run_server_cli(home.path(), {"--open"}, {"PATH=/nonexistent"});
    EXPECT_EQ(open.exit_code, 1);
    EXPECT_NE(open.err.find("Could not get a sign-in ticket from the running quarn-server: The Web UI is not "
                            "running: " +
                            way_on),
              std::string::npos)
        << open.err;
    ::close(other);
}

TEST(ServerProcess, ServesOnIpv4AloneWhenTheIpv6PortIsTaken) {
    TempDir home;
    const std::uint16_t port = free_port();
    const int v6 = bind_port(AF_INET6, port, true);
    ASSERT_GE(v6, 0);
    ServerProcess server(home.path(), port, free_port());
    // Losing one family is reported but does not end the server, unlike the case above where both
    // are taken.
    EXPECT_TRUE(server.wait_for("Failed to bind [::]:" + std::to_string(port) + ": Address already in use"));
    // Clients that come over IPv6 reach the other program: said with the way on.
    EXPECT_TRUE(server.wait_for("Port " + std::to_string(port) +
                                " is in use by another program; set \"relay_port\""));
    ASSERT_TRUE(server.wait_for(listening_line(port, false)));
    // This checks the chain alone, without a -verify_ip argument; the names in the certificate are
    // covered by the first test.
    auto r = tls_connect("127.0.0.1:" + std::to_string(port), cert_folder(home.path()) / "root-ca.pem");
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    ::close(v6);
}

TEST(ServerProcess, ReportsHandshakesThatFailAndOnesThatEndEarly) {
    TempDir home;
    const std::uint16_t port = free_port();
    // The filter variable replaces the default filter: trace records appear.
    ServerProcess server(home.path(), port, free_port(), {"SPDLOG_LEVEL=trace"});
    ASSERT_TRUE(server.wait_for(listening_line(port, false)));

    const int plain = connect_local(port);
    ASSERT_GE(plain, 0);
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::write(plain, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    char buf[256];
    // Reading until end of file or an error leaves it to the server to end the connection. Closing
    // right after the write could turn this into the early end that is tested next.
    while (::read(plain, buf, sizeof buf) > 0) {
    }
    ::close(plain);
    EXPECT_TRUE(server.wait_for("TLS handshake failed for 127.0.0.1:"));

    // This client closes without sending a byte, so the handshake meets end of file instead of
    // data that is not TLS.
    const int early = connect_local(port);
    ASSERT_GE(early, 0);
    ::close(early);
    // wait_for hands back the matching line, so the reason is checked in that same record.
    auto line = server.wait_for("TLS handshake ended early for 127.0.0.1:");
    ASSERT_TRUE(line);
    EXPECT_NE(line->find("(UnexpectedEof)"), std::string::npos) << *line;
}

TEST(ServerProcess, WritesNoLogFileWhenTheConfigurationSaysSo) {
    TempDir home;
    // An ofstream does not create missing folders, so the folder has to come first, and the file
    // has to be there before the server starts.
    std::filesystem::create_directories(home.path() / ".ostrelterminal");
    std::ofstream(home.path() / ".ostrelterminal" / "server.json") << R"({"server":{"log_to_file":false}})";
    const std::uint16_t port = free_port();
    {
        // The inner block ends the server before its log folder is examined.
        ServerProcess server(home.path(), port, free_port());
        ASSERT_TRUE(server.wait_for(listening_line(port, false)));
    }
    const auto logs = home.path() / ".ostrelterminal" / "logs" / "quarn-server";
    std::size_t files = 0;
    // A missing folder and an empty one both count as no log file; iterating over a missing one
    // would throw.
    if (std::filesystem::exists(logs))
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(logs))
            ++files;
    EXPECT_EQ(files, 0u);

    // The counter-check: a second home without a server.json must get a log file. Without it, a
    // wrong folder name above would pass as zero files.
    TempDir logging;
    const std::uint16_t port2 = free_port();
    {
        ServerProcess server(logging.path(), port2, free_port());
        ASSERT_TRUE(server.wait_for(listening_line(port2, false)));
    }
    const auto folder = logging.path() / ".ostrelterminal" / "logs" / "quarn-server";
    ASSERT_TRUE(std::filesystem::exists(folder));
    auto it = std::filesystem::directory_iterator(folder);
    // Ends the test on an empty folder, since the end iterator must not be dereferenced below.
    ASSERT_NE(it, std::filesystem::directory_iterator());
    // regex_match has to cover the whole name, so anything after ".log" would fail.
    EXPECT_TRUE(std::regex_match(it->path().filename().string(),
                                 std::regex(R"(quarn-server_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d_\d{3}\.log)")));
    EXPECT_NE(read_text(it->path()).find(listening_line(port2, false)), std::string::npos);
}

}  // namespace
}  // namespace quarn::test

namespace quarn::test {
namespace {

// Starts the server with its standard output and error on a pipe that nobody reads any more, and waits
// until it accepts TCP on `port`. A server that ends first (a parallel test can take the port between
// its pick and the bind) is started again on a fresh port. Returns the server's pid, or -1.
pid_t start_without_output(const TempDir& home, std::uint16_t& port) {
    // One deadline covers all attempts, so a restart gets what is left of the 90 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    for (int attempt = 0; attempt < 3; ++attempt) {
        port = free_port();
        int out[2];
        // Close-on-exec keeps both original descriptors out of the server. If it inherited the
        // read end, the pipe would still have a reader and writes to it would not fail.
        if (pipe2(out, O_CLOEXEC) != 0) return -1;
        // Put together before the fork, so that the reservation of the config port is recorded in
        // the test process and not in the child.
        const auto argv = with_env({"HOME=" + home.path().string(), "PORT=" + std::to_string(port),
                                    "CONFIG_PORT=" + std::to_string(free_port())},
                                   {server_binary()});
        const pid_t pid = fork();
        if (pid == 0) {
            // The copies that dup2 makes do not carry the close-on-exec flag, so descriptors 1 and
            // 2 survive execvp.
            dup2(out[1], 1);
            dup2(out[1], 2);
            std::vector<char*> args;
            for (const auto& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            // execvp finds the end of the arguments by this null pointer.
            args.push_back(nullptr);
            execvp(args[0], args.data());
            // Reached when execvp fails. _exit leaves the child without running the exit handlers
            // it copied from the test process.
            _exit(127);
        }
        ::close(out[1]);
        ::close(out[0]);  // nobody reads the server's output any more

        // Once it accepts TCP, make it log (a client that does not speak TLS).
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            // 0 means that the server still runs. Otherwise it has ended and is reaped here, with
            // its status kept for the message below.
            if (::waitpid(pid, &status, WNOHANG) != 0) break;
            const int fd = connect_local(port);
            if (fd >= 0) {
                const std::string junk = "GET / HTTP/1.1\r\n\r\n";
                (void)::write(fd, junk.data(), junk.size());
                ::close(fd);
                // The server keeps running; the caller has to kill and reap it.
                return pid;
            }
            // A refused connection returns at once, so the pause keeps the loop from spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // After the break above the child is already reaped, so this call returns -1, status keeps
        // its value and the next attempt follows. At the deadline a child that still runs gives 0.
        if (::waitpid(pid, &status, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;  // still not listening at the deadline
        }
        // This is the raw waitpid status: exit code 1 is printed as 256.
        std::cerr << "quarn-server on port " << port << " ended before it listened (status " << status << ")"
                  << std::endl;
    }
    return -1;
}

TEST(ServerProcess, KeepsServingWhenItsStandardOutputIsClosed) {
    TempDir home;
    std::uint16_t port = 0;
    const pid_t pid = start_without_output(home, port);
    // Has to stop the test on -1, because kill with pid -1 further down would signal every process
    // that the user may signal.
    ASSERT_GT(pid, 0) << "the server never listened";
    // Its port answers before it has written the root certificate that the client checks it against.
    const auto root = cert_folder(home.path()) / "root-ca.pem";
    ASSERT_TRUE(poll_until([&] { return std::filesystem::exists(root); })) << "no " << root;
    auto r = tls_connect("127.0.0.1:" + std::to_string(port), root);
    // A completed handshake shows that the server outlived the attempt to log into a pipe without
    // a reader.
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    int status = 0;
    // With WNOHANG, 0 means that the child has not ended; its pid would mean that it had.
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the server is still running";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
}

}  // namespace
}  // namespace quarn::test
