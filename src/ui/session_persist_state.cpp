#include "ui/session_persist_state.hpp"

#include <boost/json.hpp>

namespace quarn::ui {

namespace json = boost::json;

namespace {

void write_pretty(std::string& out, const json::value& v, int depth) {
    const auto indent = [&](int d) { out.append(static_cast<std::size_t>(d) * 2, ' '); };
    if (v.is_object()) {
        const auto& obj = v.get_object();
        if (obj.empty()) {
            out += "{}";
            return;
        }
        out += "{\n";
        bool first = true;
        for (const auto& [key, member] : obj) {
            if (!first) out += ",\n";
            first = false;
            indent(depth + 1);
            out += json::serialize(json::string(key));
            out += ": ";
            write_pretty(out, member, depth + 1);
        }
        out += "\n";
        indent(depth);
        out += "}";
    } else if (v.is_array()) {
        const auto& arr = v.get_array();
        if (arr.empty()) {
            out += "[]";
            return;
        }
        out += "[\n";
        for (std::size_t i = 0; i < arr.size(); ++i) {
            if (i != 0) out += ",\n";
            indent(depth + 1);
            write_pretty(out, arr[i], depth + 1);
        }
        out += "\n";
        indent(depth);
        out += "]";
    } else {
        out += json::serialize(v);
    }
}

}  // namespace

const json::value* SessionPersistState::get(std::string_view key) const {
    const auto it = data.find(key);
    return it == data.end() ? nullptr : &it->second;
}

void SessionPersistState::set(std::string key, json::value value) {
    data.insert_or_assign(std::move(key), std::move(value));
}

std::optional<std::string> SessionPersistState::get_str(std::string_view key) const {
    const auto* v = get(key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
}

std::optional<std::uint64_t> SessionPersistState::get_u64(std::string_view key) const {
    const auto* v = get(key);
    if (v == nullptr || !v->is_number()) return std::nullopt;
    boost::system::error_code ec;
    const auto n = v->to_number<std::uint64_t>(ec);  // refuses negatives, fractions and overflow
    if (ec) return std::nullopt;
    return n;
}

std::optional<bool> SessionPersistState::get_bool(std::string_view key) const {
    const auto* v = get(key);
    if (v == nullptr || !v->is_bool()) return std::nullopt;
    return v->get_bool();
}

json::value SessionPersistState::to_json() const {
    json::object map;
    for (const auto& [key, value] : data)
        map[key] = value;
    json::object root;
    root["data"] = std::move(map);
    return root;
}

std::string SessionPersistState::to_pretty_json() const {
    return quarn::ui::to_pretty_json(to_json());
}

quarn::expected<SessionPersistState, std::string> SessionPersistState::from_json(const json::value& value) {
    const auto* root = value.if_object();
    const json::value* map = root ? root->if_contains("data") : nullptr;
    if (map == nullptr || !map->is_object()) {
        return quarn::unexpected(std::string("Session state must be a JSON object with a \"data\" object."));
    }
    SessionPersistState state;
    for (const auto& [key, member] : map->get_object())
        state.data.insert_or_assign(std::string(key), member);
    return state;
}

quarn::expected<SessionPersistState, std::string> SessionPersistState::parse(std::string_view text) {
    boost::system::error_code ec;
    const auto value = json::parse(text, ec);
    if (ec) return quarn::unexpected("Session state is not valid JSON: " + ec.message() + ".");
    return from_json(value);
}

std::string to_pretty_json(const json::value& value) {
    std::string out;
    write_pretty(out, value, 0);
    return out;
}

}  // namespace quarn::ui
