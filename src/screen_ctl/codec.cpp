// The JSON of frames: the untagged Frame over the records' own codec, the debug rendering of results
// and the rule that turns a result into an answer.

#include "core/json/codec.hpp"

#include <array>
#include <boost/describe/enum_to_string.hpp>
#include <string>
#include <type_traits>

#include "core/json/debug_quote.hpp"
#include "core/json/document.hpp"
#include "core/json/number_format.hpp"
#include "core/utf8.hpp"
#include "screen_ctl/frame.hpp"

namespace quarn::screen_ctl {

namespace {

// The Hello kind of Frame: {"hello": {...}}.
struct HelloFrame {
    Hello hello;
};
QUARN_DESCRIBE(HelloFrame, (hello))

constexpr std::string_view kNoVariant = "data did not match any variant of untagged enum Frame";

// The tool paths that a frame carries, for the error text of one that is not UTF-8.
const Paths* paths_in(const Frame& frame) {
    if (const auto* r = std::get_if<Response>(&frame)) {
        if (const auto* s = std::get_if<Status>(&r->result)) return &s->paths;
        if (const auto* p = std::get_if<Paths>(&r->result)) return p;
        if (const auto* c = std::get_if<result::ConfigApplied>(&r->result)) return &c->paths;
    } else if (const auto* e = std::get_if<Event>(&frame)) {
        if (const auto* p = std::get_if<event::PathsChanged>(e)) return &p->paths;
    }
    return nullptr;
}

bool paths_valid(const Paths& p) {
    for (const PathInfo* info : {&p.sdk, &p.adb, &p.agent_dir}) {
        if (info->value && !core::valid_utf8(*info->value)) return false;
    }
    return true;
}

template <class T>
std::optional<T> try_read(std::string_view body) {
    json::Reader r(body);
    T value{};
    if (!json::read_value(r, value)) return std::nullopt;
    return value;
}

// ---- Debug rendering ------------------------------------------------------------------------------

template <class T>
void render(std::string& out, const T& value);

template <class T>
concept Union = requires(const T* p) {
    quarn_json_union(p);
};

template <class T>
void render_record(std::string& out, const T& record) {
    out += json::type_name<T>();
    using M = json::Members<T>;
    if constexpr (boost::mp11::mp_size<M>::value > 0) {
        out += " { ";
        bool first = true;
        boost::mp11::mp_for_each<M>([&](auto d) {
            if (!first) out += ", ";
            first = false;
            out += d.name;
            out += ": ";
            render(out, record.*d.pointer);
        });
        out += " }";
    }
}

template <class T>
void render(std::string& out, const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        out += value ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
        out += std::to_string(value);
    } else if constexpr (std::is_floating_point_v<T>) {
        out += json::format_double(value);
    } else if constexpr (std::is_same_v<T, std::string>) {
        json::debug_quoted(out, value);
    } else if constexpr (json::detail::is_optional<T>::value) {
        if (value) {
            out += "Some(";
            render(out, *value);
            out += ')';
        } else {
            out += "None";
        }
    } else if constexpr (json::detail::is_vector<T>::value) {
        out += '[';
        bool first = true;
        for (const auto& e : value) {
            if (!first) out += ", ";
            first = false;
            render(out, e);
        }
        out += ']';
    } else if constexpr (std::is_enum_v<T>) {
        out += boost::describe::enum_to_string(value, "?");
    } else if constexpr (Union<T>) {
        std::visit([&](const auto& alt) { render(out, alt); }, static_cast<const json::VariantOf<T>&>(value));
    } else {
        render_record(out, value);
    }
}

// The result member that answers each command, by command index.
constexpr std::array<std::uint8_t, 23> kAnswers = {0, 1, 2,  3,  4,  13, 13, 13, 13, 13, 13, 13,
                                                   8, 5, 10, 11, 12, 9,  9,  9,  6,  7,  13};
static_assert(std::variant_size_v<json::VariantOf<Cmd>> == kAnswers.size());

}  // namespace

// ---- Frames ---------------------------------------------------------------------------------------

quarn::expected<void, std::string> encode_frame_to(const Frame& frame, std::string& out) {
    json::Writer w(out);
    std::visit(
        [&](const auto& f) {
            using F = std::decay_t<decltype(f)>;
            if constexpr (std::is_same_v<F, Hello>) {
                w.begin_object();
                w.key("hello");
                json::write_value(w, f);
                w.end_object();
            } else {
                json::write_value(w, f);
            }
        },
        static_cast<const std::variant<Hello, Request, Response, Event>&>(frame));
    if (!w.failed()) return {};
    const Paths* paths = paths_in(frame);
    if (paths && !paths_valid(*paths))
        return quarn::unexpected(std::string("path contains invalid UTF-8 characters"));
    return quarn::unexpected(w.error());
}

quarn::expected<std::string, std::string> encode_frame(const Frame& frame) {
    std::string out;
    if (auto ok = encode_frame_to(frame, out); !ok) return quarn::unexpected(std::move(ok.error()));
    return out;
}

quarn::expected<Frame, std::string> decode_frame(std::string_view body) {
    // One pass checks the syntax and notes the top-level keys: a kind whose keys are missing cannot
    // fit, so it is not tried.
    bool object = false, hello = false, id = false, cmd = false, result = false, event = false;
    {
        json::Reader r(body);
        if (r.peek() == json::Token::Object) {
            object = true;
            r.begin_object();
            std::string_view key;
            for (bool first = true;; first = false) {
                const auto next = r.next_member(first, key);
                if (next != json::Reader::Next::Item) break;
                hello = hello || key == "hello";
                id = id || key == "id";
                cmd = cmd || key == "cmd";
                result = result || key == "result";
                event = event || key == "event";
                if (!r.skip_value()) break;
            }
        } else {
            r.skip_value();
        }
        if (!r.failed() && !r.at_end()) r.fail_here("trailing characters");
        if (r.failed()) return quarn::unexpected(r.error().message());
    }
    if (!object || hello) {
        if (auto h = try_read<HelloFrame>(body)) return Frame(std::move(h->hello));
    }
    if (object && id && cmd) {
        if (auto q = try_read<Request>(body)) return Frame(std::move(*q));
    }
    if (object && id && result) {
        if (auto p = try_read<Response>(body)) return Frame(std::move(*p));
    }
    if (!object || event) {
        if (auto e = try_read<Event>(body)) return Frame(std::move(*e));
    }
    return quarn::unexpected(std::string(kNoVariant));
}

quarn::expected<Event, std::string> decode_event(std::string_view json) {
    auto e = json::read_document<Event>(json);
    if (!e) return quarn::unexpected(e.error().message());
    return std::move(*e);
}

// ---- Commands and results -------------------------------------------------------------------------

std::string_view member_name(const Cmd& command) {
    return json::union_codec<Cmd>().names[command.index()];
}

std::string debug_text(const ResponsePayload& result) {
    std::string out;
    std::visit(
        [&](const auto& r) {
            using R = std::decay_t<decltype(r)>;
            // The members that carry a whole record show it in parentheses.
            if constexpr (std::is_same_v<R, Status> || std::is_same_v<R, Paths>) {
                out += json::type_name<R>();
                out += '(';
                render(out, r);
                out += ')';
            } else if constexpr (std::is_same_v<R, InputStatusInfo>) {
                out += "InputStatus(";
                render(out, r);
                out += ')';
            } else {
                render(out, r);
            }
        },
        static_cast<const json::VariantOf<ResponsePayload>&>(result));
    return out;
}

quarn::expected<ResponsePayload, std::string> expect_answer(const Cmd& command, ResponsePayload result) {
    if (result.index() == kAnswers[command.index()]) return result;
    if (const auto* e = std::get_if<result::Error>(&result)) return quarn::unexpected(e->message);
    std::string text = "unexpected ";
    text += member_name(command);
    text += " response: ";
    text += debug_text(result);
    return quarn::unexpected(std::move(text));
}

}  // namespace quarn::screen_ctl
