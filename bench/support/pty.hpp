#pragma once
// Programs in a pseudo-terminal, and the file of ASCII lines that the throughput benchmarks `cat`.

#include <pty.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace quarn::bench {

// Starts argv in a new PTY of rows x cols; `master` is the PTY's controlling side.
inline pid_t spawn_in_pty(int& master, const std::vector<std::string>& argv, unsigned short rows,
                          unsigned short cols) {
    winsize size{rows, cols, 0, 0};
    const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    if (pid < 0) throw std::runtime_error("forkpty failed");
    return pid;
}

// `megabytes` MiB of 99-character ASCII lines at `path`; returns what a PTY delivers for them ("\r\n"
// for every "\n").
inline std::uint64_t write_line_corpus(const std::filesystem::path& path, std::size_t megabytes) {
    const std::string alphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string line = (alphabet + alphabet).substr(0, 99) + "\n";
    std::string block;
    for (int i = 0; i < 10000; ++i)
        block += line;
    std::ofstream out(path, std::ios::binary);
    const std::uint64_t blocks = megabytes * 1024 * 1024 / block.size();
    for (std::uint64_t i = 0; i < blocks; ++i)
        out << block;
    return blocks * (block.size() + 10000);
}

}  // namespace quarn::bench
