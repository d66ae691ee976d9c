#pragma once
// Keystroke hop tables from latency lines ("name=us[^] ... total=N handoffs=N", "^" where the hop ran on
// another thread than the one before): the server logs them, the application keeps its own.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/samples.hpp"

namespace quarn::bench {

// The server's keystroke hop lines.
inline constexpr std::string_view kServerHopLine = "[latency] keystroke hops (us) ";

// The lines of a log that hold `marker`, each from just after it.
inline std::vector<std::string> hop_lines(const std::filesystem::path& log,
                                          std::string_view marker = kServerHopLine) {
    std::vector<std::string> lines;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
        if (const auto at = line.find(marker); at != std::string::npos)
            lines.push_back(line.substr(at + marker.size()));
    return lines;
}

// For each hop its samples in microseconds and how many came from another thread, in the order met.
struct HopTable {
    std::vector<std::string> order;
    std::map<std::string, std::vector<double>> micros;
    std::map<std::string, std::size_t> handoffs;

    void add_line(const std::string& fields_text) {
        std::istringstream fields(fields_text);
        for (std::string field; fields >> field;) {
            const auto eq = field.find('=');
            if (eq == std::string::npos || field.starts_with("session=")) continue;
            const std::string hop = field.substr(0, eq);
            std::string value = field.substr(eq + 1);
            const bool handoff = value.ends_with('^');
            if (handoff) value.pop_back();
            if (!micros.contains(hop)) order.push_back(hop);
            micros[hop].push_back(std::stod(value));
            handoffs[hop] += handoff ? 1 : 0;
        }
    }

    void print(const std::string& name) const {
        std::printf("%s hops (median us, share of samples on another thread than the hop before):\n",
                    name.c_str());
        for (const auto& hop : order) {
            const auto& samples = micros.at(hop);
            std::printf("  %-15s %8.1f", hop.c_str(), percentile(samples, 0.5));
            if (hop != "total" && hop != "handoffs")
                std::printf("   %3.0f%%", 100.0 * static_cast<double>(handoffs.at(hop)) / samples.size());
            std::printf("\n");
        }
    }
};

}  // namespace quarn::bench
