#pragma once
// Runs outside programs that serve as independent oracles (python3, chromium).

#include <optional>
#include <string>
#include <vector>

namespace quarn::app::widgets::testing {

// Runs argv with `input` on standard input; its standard output, or none when it could not run or
// exited with a failure.
std::optional<std::string> run_capture(const std::vector<std::string>& argv, const std::string& input = "");

// Whether a program is on PATH.
bool have_program(const std::string& name);

// A fresh 0700 folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Loads an HTML file in headless Chromium and returns the text of its element with id "out" after the
// page's scripts ran; none when Chromium is missing or fails.
std::optional<std::string> chromium_page_text(const std::string& html_path);

}  // namespace quarn::app::widgets::testing
