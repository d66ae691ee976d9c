/*
 * Reads a sequence diagram into participants, messages, notes and frames. Parser::run goes through
 * the cleaned lines and acts on the first word; a line that opens with no known word is tried as a
 * message. Messages and notes register the participants they name, so declarations are optional.
 * Notes and frames record their place as a count of the messages read so far, which is why the
 * order of lines matters. A Parser serves one run, since run moves its result out.
 */
#include <unordered_map>

#include "mermaid/parser/common.hpp"
#include "mermaid/parser/kinds.hpp"

namespace quarn::mermaid::parser::sequence {

using namespace common;
using model::Lines;

namespace {

// Bytes from 0x80 up pass, so names in UTF-8 work. A space or '>' does not, and message relies on
// that to reject arrows found inside label text.
bool sender_char_ok(std::string_view text) {
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        c == '_' || c == '-' || c >= 0x80;
        if (!ok) return false;
    }
    return true;
}

class Parser {
public:
    Parsed<model::Sequence> run(std::string_view text);

private:
    // First mention fixes the participant's position. The id doubles as the label, and the
    // participant is not marked as an actor.
    void ensure_participant(std::string_view id) {
        if (index_.contains(std::string(id))) return;
        index_.emplace(std::string(id), seq_.participants.size());
        seq_.participants.push_back({std::string(id), Lines{std::string(id)}, false});
    }
    void message(std::string_view line);
    void note(std::string_view rest);

    model::Sequence seq_;
    // Maps a participant id to its position in seq_.participants; both must grow together.
    std::unordered_map<std::string, std::size_t> index_;
    // Frames whose end has not been read, innermost last. A frame enters seq_.frames when its end
    // line comes, so inner frames precede the outer ones.
    std::vector<model::SequenceFrame> open_;
};

void Parser::message(std::string_view line) {
    // Longer arrows come before those they contain. In "A-->>B", looking for "->>" first would
    // match one character late and take "A-" as a valid sender.
    static constexpr std::string_view arrows[] = {"-->>", "-->", "->>", "->"};
    std::optional<std::size_t> at;
    for (const auto arrow : arrows) {
        const std::size_t pos = line.find(arrow);
        if (pos == std::string_view::npos) continue;
        const std::string_view sender = trim(line.substr(0, pos));
        // In "A->>B: x --> y" the search finds "-->" first, but the text before it, "A->>B: x", is
        // no valid sender, so the search goes on to "->>" and the sender "A".
        if (sender.empty() || !sender_char_ok(sender)) continue;
        at = pos;
        break;
    }
    if (!at) return;
    const std::string_view from = trim(line.substr(0, *at));
    std::size_t pos = *at;
    skip_ws(line, pos);
    // A token must come before its own prefix: were "->" tried ahead of "->>", the second '>'
    // would end up in the target's name.
    static constexpr std::pair<std::string_view, bool> tokens[] = {
        {"->>", false}, {"-->>", true}, {"-->", true}, {"->", false}};
    bool dashed = false;
    for (const auto& [token, dash] : tokens)
        if (line.substr(pos).starts_with(token)) {
            dashed = dash;
            pos += token.size();
            break;
        }
    const std::string_view rest = line.substr(pos);
    std::string_view target = trim(rest);
    std::optional<Lines> label;
    // The first colon ends the target, so the label may contain more of them. An empty label is
    // stored as no label.
    if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
        target = trim(rest.substr(0, colon));
        Lines lines = split_label_lines(trim(rest.substr(colon + 1)));
        if (!lines.empty()) label = std::move(lines);
    }
    model::Message m;
    // Activation marks may stand on either side of the target and are not part of its name:
    // "A->>+B" goes to "B" with activate set.
    if (target.starts_with('+')) target = trim(target.substr(1)), m.activate = true;
    if (target.starts_with('-')) target = trim(target.substr(1)), m.deactivate = true;
    if (target.ends_with('+')) target = trim(target.substr(0, target.size() - 1)), m.activate = true;
    if (target.ends_with('-')) target = trim(target.substr(0, target.size() - 1)), m.deactivate = true;
    // Sender before target, so that new participants line up in reading order.
    ensure_participant(from);
    ensure_participant(target);
    m.from = std::string(from);
    m.to = std::string(target);
    m.label = std::move(label);
    m.dashed = dashed;
    seq_.messages.push_back(std::move(m));
}

void Parser::note(std::string_view rest) {
    // The lowered copy serves only to recognise the placement; names and text are cut from the
    // original to keep their case.
    const std::string lower = lower_ascii(rest);
    std::uint8_t placement = 0;
    std::size_t skip = 0;
    if (lower.starts_with("over "))
        placement = 0, skip = 5;
    else if (lower.starts_with("left of "))
        placement = 1, skip = 8;
    else if (lower.starts_with("right of "))
        placement = 2, skip = 9;
    else
        return;
    rest = rest.substr(skip);
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return;
    Lines lines = split_label_lines(trim(rest.substr(colon + 1)));
    // Checked before any name is registered, so a note without text adds no participants.
    if (lines.empty()) return;
    model::Note n;
    std::string_view names = rest.substr(0, colon);
    // "over A,B: hi" yields the names "A" and "B"; empty names between commas are dropped.
    while (true) {
        const std::size_t comma = names.find(',');
        const std::string_view name = trim(names.substr(0, comma));
        if (!name.empty()) {
            ensure_participant(name);
            n.participants.emplace_back(name);
        }
        if (comma == std::string_view::npos) break;
        names = names.substr(comma + 1);
    }
    n.lines = std::move(lines);
    // The note stands after the messages read so far: with two messages read, at is 2.
    n.at = seq_.messages.size();
    n.placement = placement;
    seq_.notes.push_back(std::move(n));
}

Parsed<model::Sequence> Parser::run(std::string_view text) {
    // The position in this list is stored as the frame's kind, from 0 for loop to 6 for rect, so
    // reordering it changes the output.
    static constexpr std::string_view frame_words[] = {"loop",     "alt",   "opt", "par",
                                                       "critical", "break", "rect"};
    for (const std::string_view line : clean_lines(text)) {
        const auto [word, after] = split_word(line);
        const std::string_view rest = trim(after);
        if (iequals(word, "participant") || iequals(word, "actor")) {
            std::size_t pos = 0;
            const auto id = read_id(rest, pos);
            if (!id) return quarn::unexpected(std::string("participant without an id"));
            const std::string_view tail = trim(rest.substr(pos));
            Lines label;
            if (const auto kw = find_kw(tail)) {
                label = split_label_lines(strip_quotes(trim(tail.substr(*kw + 2))));
            } else if (!tail.empty()) {
                // A shaped label counts only if it uses up the whole tail; otherwise the tail is
                // taken as plain text.
                const auto shaped = parse_shaped_label(tail, 0);
                if (shaped && shaped->consumed == tail.size())
                    label = shaped->lines;
                else
                    label = split_label_lines(strip_quotes(tail));
            } else {
                label = {*id};
            }
            // The first registration wins, including one made by an earlier message: a later
            // declaration changes neither label nor position.
            if (index_.contains(*id)) continue;
            index_.emplace(*id, seq_.participants.size());
            seq_.participants.push_back({*id, std::move(label), iequals(word, "actor")});
            continue;
        }
        if (iequals(word, "sequenceDiagram") || iequals(word, "autonumber") || iequals(word, "destructor"))
            continue;
        bool frame = false;
        for (std::size_t k = 0; k < std::size(frame_words); ++k)
            if (iequals(word, frame_words[k])) {
                model::SequenceFrame f;
                f.kind = static_cast<std::uint8_t>(k);
                f.label = split_label_lines(rest);
                f.start = seq_.messages.size();
                // A frame starts with one untitled section, and each else line adds another
                // beginning at the current message count.
                f.sections.emplace_back(std::string(), f.start);
                open_.push_back(std::move(f));
                frame = true;
                break;
            }
        if (frame) continue;
        if (iequals(word, "else")) {
            if (!open_.empty()) open_.back().sections.emplace_back(std::string(rest), seq_.messages.size());
            continue;
        }
        if (iequals(word, "end")) {
            // An end with no open frame is ignored.
            if (!open_.empty()) {
                open_.back().end = seq_.messages.size();
                seq_.frames.push_back(std::move(open_.back()));
                open_.pop_back();
            }
            continue;
        }
        if (iequals(word, "note")) {
            note(rest);
            continue;
        }
        if (iequals(word, "activate") || iequals(word, "deactivate")) continue;
        message(line);
    }
    // A message registers its sender and target, so having no participants also means having no
    // messages.
    if (seq_.participants.empty()) return quarn::unexpected(std::string("empty sequence diagram"));
    return std::move(seq_);
}

}  // namespace

Parsed<model::Sequence> parse(std::string_view text) {
    return Parser().run(text);
}

}  // namespace quarn::mermaid::parser::sequence
