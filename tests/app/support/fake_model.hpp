#pragma once
// The addon tests' fake model server as the application's on-screen tests steer it: started on a free
// port, its next answer queued, the requests it received read back.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/test_process.hpp"

namespace quarn::app::test {

// The fake model's next answer: a chat completion whose content is `content`.
inline void queue_answer(int port, const std::string& content) {
    const auto r = quarn::test::run_process(
        {"python3", "-c",
         "import json, sys, urllib.request\n"
         "body = json.dumps({'turn': {'content': sys.argv[2]}}).encode()\n"
         "urllib.request.urlopen(urllib.request.Request(sys.argv[1], body, method='POST')).read()",
         "http://127.0.0.1:" + std::to_string(port) + "/__respond", content});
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

}  // namespace quarn::app::test
