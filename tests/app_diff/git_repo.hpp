/*
 * Runs the real git program in a temporary directory, so that tests can commit one version of a
 * file, write another and read what git prints. All git commands pass through one method that
 * gives each the same settings, while reading and writing go straight to the files. A test writes,
 * commits, writes again and then asks for the diff; a file that was never added has none.
 */
#pragma once
// A scratch git repository for diff tests: files written byte for byte, commits, and git's own diff.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/test_process.hpp"

namespace quarn::test {

class GitRepo {
public:
    // Names the branch, so the user's default branch setting plays no part.
    GitRepo() { git({"init", "-q", "-b", "main"}); }

    const std::filesystem::path& path() const { return dir_.path(); }

    ProcessResult git(std::vector<std::string> args) const {
        // The identity lets commits work on a machine without a git user, and autocrlf off keeps
        // CR bytes as written.
        std::vector<std::string> argv = {"git",
                                         "-C",
                                         dir_.path().string(),
                                         "-c",
                                         "user.name=Test",
                                         "-c",
                                         "user.email=test@example.invalid",
                                         "-c",
                                         "core.autocrlf=false",
                                         "-c",
                                         "core.fsmonitor=false",
                                         "-c",
                                         "commit.gpgsign=false"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_process(argv);
    }

    void write(const std::string& name, const std::string& bytes) const {
        // Lets a name contain folders, as "app/text/x.cpp" does.
        std::filesystem::create_directories((dir_.path() / name).parent_path());
        std::ofstream out(dir_.path() / name, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    std::string read(const std::string& name) const {
        std::ifstream in(dir_.path() / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    void commit_all(const std::string& message = "c") const {
        git({"add", "-A"});
        git({"commit", "-q", "-m", message});
    }
    // The working tree's diff against the index with the whole file as context, as the server asks.
    std::string diff(const std::string& name, std::vector<std::string> extra = {}) const {
        std::vector<std::string> args = {"diff", "--no-ext-diff", "--no-textconv", "--no-color", "-U999999"};
        args.insert(args.end(), extra.begin(), extra.end());
        // Ends the options, so the name is read as a path.
        args.push_back("--");
        args.push_back(name);
        return git(args).out;
    }

private:
    TempDir dir_;
};

}  // namespace quarn::test
