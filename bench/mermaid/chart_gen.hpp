#pragma once
// Generated flowcharts for the layout benchmark: n nodes in a layered, deterministic pseudo-random
// graph with about 1.4 edges per node, one edge in eight labelled, and a subgraph around every 25 nodes.

#include <cstdint>
#include <string>

namespace quarn::mermaid::bench {

inline std::string flowchart(int n) {
    std::uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7fff;
    };
    std::string text = "flowchart TD\n";
    for (int i = 0; i < n; ++i) {
        if (i % 25 == 0 && i + 25 <= n)
            text += "subgraph g" + std::to_string(i / 25) + " [Group " + std::to_string(i / 25) + "]\n";
        text += "    n" + std::to_string(i) + "[Step " + std::to_string(i) + "]\n";
        if (i % 25 == 24) text += "end\n";
    }
    int edges = 0;
    for (int i = 1; i < n; ++i) {
        const int links = 1 + (next() % 5 == 0 ? 1 : 0) + (next() % 7 == 0 ? 1 : 0);
        for (int k = 0; k < links; ++k) {
            const int span = 1 + static_cast<int>(next() % 12);
            const int from = i - span < 0 ? 0 : i - span;
            text += "    n" + std::to_string(from) + (++edges % 8 == 0 ? " -->|yes| n" : " --> n") +
                    std::to_string(i) + "\n";
        }
    }
    return text;
}

// The same graph written as tersely as the grammar allows (short ids as labels, no node texts), so
// that 2,000 nodes fit in the size a preview lays out.
inline std::string compact_flowchart(int n) {
    std::uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7fff;
    };
    auto id = [](int i) {
        std::string out;
        do {
            out += "0123456789abcdefghijklmnopqrstuvwxyz"[i % 36];
            i /= 36;
        } while (i > 0);
        return "n" + out;
    };
    std::string text = "flowchart TD\n";
    for (int i = 0; i < n; ++i) {
        if (i % 25 == 0 && i + 25 <= n) text += "subgraph g" + std::to_string(i / 25) + "\n";
        text += id(i) + "\n";
        if (i % 25 == 24) text += "end\n";
    }
    int edges = 0;
    for (int i = 1; i < n; ++i) {
        const int links = 1 + (next() % 5 == 0 ? 1 : 0) + (next() % 7 == 0 ? 1 : 0);
        for (int k = 0; k < links; ++k) {
            const int span = 1 + static_cast<int>(next() % 12);
            const int from = i - span < 0 ? 0 : i - span;
            text += id(from) + (++edges % 8 == 0 ? "-->|yes|" : "-->") + id(i) + "\n";
        }
    }
    return text;
}

}  // namespace quarn::mermaid::bench
