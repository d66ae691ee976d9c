// Prints what the flowchart grammar reads from a file as JSON, for the comparison with the reference
// parser: node ids, label lines and shapes, edges with their ends, strokes and labels, and subgraphs.

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "mermaid/parser/parse.hpp"

namespace {

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    out += '"';
    return out;
}

std::string list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        out += quoted(items[i]);
    }
    out += ']';
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: mermaid_oracle_dump FILE\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const auto parsed = quarn::mermaid::parser::parse(text.str());
    if (!parsed) {
        std::cout << "{\"error\":" << quoted(parsed.error()) << "}\n";
        return 0;
    }
    const auto& chart = std::get<quarn::mermaid::model::Flowchart>(*parsed);
    std::cout << "{\"nodes\":[";
    for (std::size_t i = 0; i < chart.nodes.size(); ++i) {
        const auto& n = chart.nodes[i];
        std::cout << (i ? "," : "") << "{\"id\":" << quoted(n.id) << ",\"lines\":" << list(n.label)
                  << ",\"shape\":" << static_cast<int>(n.shape) << ",\"classes\":" << list(n.classes) << "}";
    }
    std::cout << "],\"edges\":[";
    for (std::size_t i = 0; i < chart.edges.size(); ++i) {
        const auto& e = chart.edges[i];
        std::cout << (i ? "," : "") << "{\"from\":" << quoted(e.from) << ",\"to\":" << quoted(e.to)
                  << ",\"start\":" << int(e.start) << ",\"end\":" << int(e.end) << ",\"line\":" << int(e.line)
                  << ",\"extra\":" << e.extra_len
                  << ",\"label\":" << list(e.label.value_or(std::vector<std::string>{})) << "}";
    }
    std::cout << "],\"subgraphs\":[";
    for (std::size_t i = 0; i < chart.subgraphs.size(); ++i) {
        const auto& s = chart.subgraphs[i];
        std::cout << (i ? "," : "") << "{\"id\":" << quoted(s.id) << ",\"title\":" << list(s.title)
                  << ",\"members\":" << list(s.members) << "}";
    }
    std::cout << "]}\n";
}
