#pragma once
// The addon tests' fake model server as the application's on-screen tests steer it: started on a free
// port, its next answer queued, the requests it received read back.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/test_process.hpp"

namespace quarn::app::test {

// The fake model's next answer: a chat completion whose content is `content`, sent `delay` seconds after
// the request, or (with `hold`) once the test releases it.
inline void queue_answer(int port, const std::string& content, int delay = 0, bool hold = false) {
    const auto r = quarn::test::run_process(
        {"python3", "-c",
         "import json, sys, urllib.request\n"
         "body = json.dumps({'turn': {'content': sys.argv[2]}, 'delay': int(sys.argv[3]),\n"
         "                   'hold': sys.argv[4] == '1'}).encode()\n"
         "urllib.request.urlopen(urllib.request.Request(sys.argv[1], body, method='POST')).read()",
         "http://127.0.0.1:" + std::to_string(port) + "/__respond", content, std::to_string(delay),
         hold ? "1" : "0"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
}

// The requests the fake model received, as its JSON text.
inline std::string model_requests(int port) {
    return quarn::test::run_process({"python3", "-c",
                                     "import sys, urllib.request\n"
                                     "print(urllib.request.urlopen(sys.argv[1]).read().decode())",
                                     "http://127.0.0.1:" + std::to_string(port) + "/__requests"})
        .out;
}

#ifdef QUARN_FAKE_MODEL
// The fake model on a free port of 127.0.0.1 with `answer` queued as its first reply (held until
// release() with `hold`). A start that fails is a test failure and leaves `port` at 0.
class FakeModel {
public:
    explicit FakeModel(const std::string& answer, bool hold = false)
        : process_({"python3", QUARN_FAKE_MODEL, "--host", "127.0.0.1"}) {
        const auto line = process_.wait_for_line("fake model listening on ");
        if (!line) {
            ADD_FAILURE() << "the fake model did not start";
            return;
        }
        port = std::stoi(line->substr(line->rfind(' ') + 1));
        queue_answer(port, answer, 0, hold);
    }
    // The server's "llm" entry that sends `feature` to this model; `extra` goes before its "user_config".
    std::string llm_section(const std::string& feature, const std::string& extra = {}) const {
        return R"("llm": {")" + feature + R"(": {"enabled": true, "provider": "openai-llm", )" + extra +
               R"("user_config": {"api_key": "sk-test", "base_url": "http://127.0.0.1:)" + std::to_string(port) +
               R"(/v1", "model": "fake-model"}}})";
    }
    std::string requests() const { return model_requests(port); }
    // Lets the held answers go.
    void release() const {
        quarn::test::run_process({"python3", "-c",
                                  "import sys, urllib.request\n"
                                  "urllib.request.urlopen(urllib.request.Request(sys.argv[1], b'', method='POST'))",
                                  "http://127.0.0.1:" + std::to_string(port) + "/__release"});
    }

    int port = 0;

private:
    quarn::test::ChildProcess process_;
};
#endif

}  // namespace quarn::app::test
