// One LLM call through the executor (a pooled engine running the built-in openai-llm script, its HTTP
// request, the statistics row) against the anchor, a bare libcurl POST of the same body to the
// same local stub, which answers at once. Both run one after another and then 32 at once, in the same
// run; the summary gives the median time per call and the ratio.
//
//   llm_call_bench [--calls=N] [--rounds=N]

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "server/addon/host.hpp"
#include "server/addon/llm_executor.hpp"
#include "server/platform/heap_trim.hpp"
#include "support/samples.hpp"

namespace addon = quarn::server::addon;
using Clock = std::chrono::steady_clock;

namespace {

int calls = 200;
int rounds = 3;
constexpr int kParallel = 32;

const std::string kAnswer =
    R"({"id":"c","model":"stub","choices":[{"index":0,"message":{"role":"assistant","content":"ok"}}],)"
    R"("usage":{"prompt_tokens":20,"completion_tokens":1,"total_tokens":21}})";
const std::string kMessages =
    R"([{"content":"You are terse.","role":"system"},{"content":"Say ok.","role":"user"}])";

// A keep-alive HTTP/1.1 server on 127.0.0.1 that answers every request with kAnswer at once.
class Stub {
public:
    Stub() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 256);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        std::thread([this] { accept_loop(); }).detach();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    void accept_loop() {
        for (;;) {
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::thread([client] { serve(client); }).detach();
        }
    }
    static void serve(int client) {
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                  std::to_string(kAnswer.size()) + "\r\n\r\n" + kAnswer;
        std::string buffer;
        char chunk[16384];
        for (;;) {
            const auto end = buffer.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::size_t length = 0;
                const auto at = buffer.find("Content-Length: ");
                if (at != std::string::npos && at < end)
                    length = std::strtoul(buffer.c_str() + at + 16, nullptr, 10);
                if (buffer.size() >= end + 4 + length) {
                    buffer.erase(0, end + 4 + length);
                    if (::send(client, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
                    continue;
                }
            }
            const ssize_t got = ::recv(client, chunk, sizeof chunk, 0);
            if (got <= 0) break;
            buffer.append(chunk, static_cast<std::size_t>(got));
        }
        ::close(client);
    }
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

std::size_t discard(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
}

// The anchor: the request body openai-llm sends, POSTed on a reused libcurl handle.
class BarePost {
public:
    explicit BarePost(const std::string& url) : url_(url + "/chat/completions") {
        body_ = R"({"model":"stub","messages":)" + kMessages +
                R"(,"temperature":0.7,"max_tokens":4096,"stream":false})";
        handle_ = curl_easy_init();
        headers_ = curl_slist_append(nullptr, "Content-Type: application/json");
        headers_ = curl_slist_append(headers_, "Authorization: Bearer sk-bench");
        curl_easy_setopt(handle_, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, body_.c_str());
        curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, discard);
        curl_easy_setopt(handle_, CURLOPT_NOPROXY, "*");
    }
    ~BarePost() {
        curl_slist_free_all(headers_);
        curl_easy_cleanup(handle_);
    }
    bool post() { return curl_easy_perform(handle_) == CURLE_OK; }

private:
    std::string url_;
    std::string body_;
    CURL* handle_ = nullptr;
    curl_slist* headers_ = nullptr;
};

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// The time per call (ms) of each of `threads` threads making `n` calls, all started together.
template <class MakeCaller>
double per_call(int threads, int n, MakeCaller make) {
    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    const auto started = Clock::now();
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            auto call = make();
            for (int i = 0; i < n; ++i)
                if (!call()) ++failures;
        });
    }
    for (auto& thread : pool)
        thread.join();
    const double elapsed = ms(Clock::now() - started);
    if (failures) std::fprintf(stderr, "%d calls failed\n", failures.load());
    return elapsed / n;  // each thread's time per call
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--calls=", 8) == 0) calls = std::atoi(argv[i] + 8);
        if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::atoi(argv[i] + 9);
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    quarn::server::platform::raise_heap_thresholds();  // as quarn-server does at start
    char home[] = "/tmp/quarn-llm-bench-XXXXXX";
    if (!::mkdtemp(home)) return 1;
    ::setenv("HOME", home, 1);
    ::unsetenv("USERPROFILE");

    Stub stub;
    auto host = addon::AddonHost::with_dir(std::nullopt);
    const addon::ConfigMap settings = {{"api_key", "sk-bench"}, {"base_url", stub.url()}, {"model", "stub"}};
    auto executor = [&] {
        return [&] {
            auto result = addon::run_chat_completion(*host, "openai-llm", kMessages, "{}", settings,
                                                     std::chrono::seconds(30), std::string("bench"));
            return result.success;
        };
    };
    // The same call without a category: no statistics row, to show what the row costs.
    auto unrecorded = [&] {
        return [&] {
            return addon::run_chat_completion(*host, "openai-llm", kMessages, "{}", settings,
                                              std::chrono::seconds(30), std::nullopt)
                .success;
        };
    };
    auto anchor = [&] { return [post = std::make_shared<BarePost>(stub.url())] { return post->post(); }; };

    quarn::bench::Samples samples;
    for (int round = 0; round < rounds; ++round) {
        samples.add("anchor", per_call(1, calls, anchor));
        samples.add("executor", per_call(1, calls, executor));
        samples.add("executor, no row", per_call(1, calls, unrecorded));
        samples.add("anchor x32", per_call(kParallel, calls / 8 + 1, anchor));
        samples.add("executor x32", per_call(kParallel, calls / 8 + 1, executor));
        const auto last = [&](const char* name) { return samples.of(name).back(); };
        std::printf("round %d: one at a time %.3f / %.3f ms = %.2fx, 32 at once %.3f / %.3f ms = %.2fx\n",
                    round + 1, last("executor"), last("anchor"), last("executor") / last("anchor"),
                    last("executor x32"), last("anchor x32"), last("executor x32") / last("anchor x32"));
    }
    std::printf("%-16s %12s\n", "", "ms per call");
    std::printf(
        "(the statistics row is written on the calling thread: \"executor, no row\" shows its share)\n");
    for (const char* name : {"anchor", "executor", "executor, no row", "anchor x32", "executor x32"})
        std::printf("%-16s %12.3f\n", name, samples.median(name));
    std::printf("ratio one at a time: %.2fx (target 2x)\n",
                samples.median("executor") / samples.median("anchor"));
    std::printf("ratio 32 at once:    %.2fx (target 3x)\n",
                samples.median("executor x32") / samples.median("anchor x32"));
    std::filesystem::remove_all(home);
    return 0;
}
