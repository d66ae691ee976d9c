// Interoperation with a separate Noise responder written in Python on the `cryptography` package
// (tests/core/noise_peer.py): the system's own path (no prologue, fresh keys, empty handshake
// payloads) and the "VNE1"/"VNF1" forms in both directions.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/crypto/message_crypto.hpp"

namespace crypto = quarn::core::crypto;
using crypto::Bytes;

namespace {

// Runs the script as a child process and exchanges length-prefixed frames with it over two pipes,
// one for its stdin and one for its stdout. The object owns the parent's pipe ends and the child,
// which it reaps.
class PythonPeer {
public:
    PythonPeer() {
        int to_child[2], from_child[2];
        // On failure pid_ stays -1, which started() reports.
        if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(to_child[0], 0);
            dup2(from_child[1], 1);
            // If the child kept this write end open, its stdin would never reach end of file.
            close(to_child[1]);
            close(from_child[0]);
            const std::string script = std::string(QUARN_SOURCE_DIR) + "/tests/core/noise_peer.py";
            execlp("python3", "python3", script.c_str(), static_cast<char*>(nullptr));
            // Reached only if execlp fails. _exit skips the exit handlers and stdio buffers copied
            // from the test process.
            _exit(127);
        }
        close(to_child[0]);
        // With this copy closed, receive() sees end of file once the child exits instead of
        // blocking.
        close(from_child[1]);
        out_ = to_child[1];
        in_ = from_child[0];
    }
    ~PythonPeer() {
        // The pipes are closed before the wait, so a child still reading stdin gets end of file
        // and can exit.
        if (out_ >= 0) close(out_);
        if (in_ >= 0) close(in_);
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    bool started() const { return pid_ > 0; }

    // The prefix is the frame's length as a big-endian u32, so 100 bytes are preceded by 0, 0, 0,
    // 100.
    bool send(const Bytes& frame) {
        const std::uint32_t n = static_cast<std::uint32_t>(frame.size());
        const std::uint8_t head[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                      static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
        return write_all(head, 4) && write_all(frame.data(), frame.size());
    }
    std::optional<Bytes> receive() {
        std::uint8_t head[4];
        if (!read_all(head, 4)) return std::nullopt;
        const std::uint32_t n = (std::uint32_t{head[0]} << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
        Bytes frame(n);
        if (!read_all(frame.data(), n)) return std::nullopt;
        return frame;
    }
    // Sends a zero-length frame, then closes the pipe. Setting out_ to -1 keeps the destructor
    // from closing it twice.
    void finish() {
        send({});
        close(out_);
        out_ = -1;
    }

private:
    bool write_all(const std::uint8_t* p, std::size_t n) {
        while (n > 0) {
            const ssize_t w = write(out_, p, n);
            if (w <= 0) return false;
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }
    // A pipe may hand over part of a frame, so this loops until n bytes are in. End of file gives
    // false.
    bool read_all(std::uint8_t* p, std::size_t n) {
        while (n > 0) {
            const ssize_t r = read(in_, p, n);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }
    pid_t pid_ = -1;
    int out_ = -1, in_ = -1;
};

bool python_has_cryptography() {
    return std::system("python3 -c 'import cryptography' >/dev/null 2>&1") == 0;
}

}  // namespace

TEST(NoisePythonPeer, HandshakeAndFramesInteroperate) {
    if (!python_has_cryptography()) GTEST_SKIP() << "python3 with the cryptography package is not installed";
    // Without this, writing to a child that has exited would kill the whole test run. Now send()
    // returns false instead.
    signal(SIGPIPE, SIG_IGN);
    PythonPeer peer;
    ASSERT_TRUE(peer.started());

    auto hs = crypto::MessageCryptoHandshake::initiator();
    ASSERT_TRUE(hs);
    ASSERT_TRUE(peer.send(*hs->write_frame()));
    auto m2 = peer.receive();
    ASSERT_TRUE(m2);
    ASSERT_EQ(m2->size(), 100u);
    auto read = hs->read_frame(*m2);
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_TRUE(peer.send(*hs->write_frame()));
    auto transport = std::move(*hs).into_transport();
    ASSERT_TRUE(transport);

    // 65519 is the largest single frame and 65520 the smallest fragmented plaintext.
    for (std::size_t size : {0, 1, 65519, 65520, 130000, 200001}) {
        SCOPED_TRACE(size);
        Bytes plain(size);
        for (std::size_t i = 0; i < size; ++i)
            plain[i] = static_cast<std::uint8_t>(i * 7 + size);
        auto frames = transport->encrypt_frame(plain);
        ASSERT_TRUE(frames);
        for (const auto& f : *frames)
            ASSERT_TRUE(peer.send(f));

        std::optional<Bytes> answer;
        // A pending fragment leaves `answer` empty, so the loop reads on until the message is
        // whole.
        while (!answer) {
            auto frame = peer.receive();
            ASSERT_TRUE(frame) << "the Python peer stopped";
            auto r = transport->decrypt_frame(*frame);
            ASSERT_TRUE(r) << r.error().message;
            answer = std::move(*r);
        }
        // The peer answers with the bytes reversed, so an echo of the longer inputs would not
        // pass.
        EXPECT_EQ(*answer, Bytes(plain.rbegin(), plain.rend()));
    }
    peer.finish();
}
