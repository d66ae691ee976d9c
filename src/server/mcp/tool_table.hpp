#pragma once
// A tool set as a table: one row per tool holds its listing entry (name, description, the schemas of
// its arguments and result), the record its arguments decode into, the checks that run before it and
// the function that runs it. Listing, checking and calling are loops over the rows, so a tool is
// written in one place. Included only by the tool sets' own .cpp files: it brings in the record codec.

#include <array>
#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/json/document.hpp"
#include "server/mcp/jsonrpc.hpp"
#include "server/mcp/schema.hpp"

namespace quarn::server::mcp {

// The record of a tool without arguments: whatever the call sends is not read.
struct NoArguments {};

// Arguments decoded into a parameter record, or the call-tool result of a decoding failure.
template <class Params>
expected<Params, ToolOutcome> decode_arguments([[maybe_unused]] const boost::json::value& arguments) {
    if constexpr (std::is_same_v<Params, NoArguments>) {
        return NoArguments{};
    } else {
        auto decoded = core::json::read_document<Params>(boost::json::serialize(arguments));
        if (!decoded)
            return unexpected(ToolOutcome(
                error_result("failed to deserialize parameters: " + decoded.error().description)));
        return std::move(*decoded);
    }
}

// One tool of a tool set whose calls run on a `Context`.
template <class Context>
struct Tool {
    ToolEntry entry;
    // Decodes and checks the arguments without running the tool: nothing when it would run, else the
    // answer the call would get.
    std::optional<ToolOutcome> (*check)(const boost::json::value& arguments);
    // Decodes the arguments and runs the tool; the arguments outlive the call.
    Async<ToolOutcome> (*call)(Context& context, const boost::json::value& arguments);
};

// The row of a tool whose arguments decode into `Params` and which `Run` runs (a function or member
// function of the context that takes the record). `Check`, when given, adds to decoding the checks that
// need nothing but the record (a terminal id's form, a key's name), answering as `Run` would.
template <class Context, class Params, auto Run, auto Check = nullptr>
constexpr Tool<Context> tool(ToolEntry entry) {
    return Tool<Context>{entry,
                         [](const boost::json::value& arguments) -> std::optional<ToolOutcome> {
                             auto params = decode_arguments<Params>(arguments);
                             if (!params) return std::move(params.error());
                             if constexpr (std::is_null_pointer_v<decltype(Check)>)
                                 return std::nullopt;
                             else
                                 return Check(*params);
                         },
                         [](Context& context, const boost::json::value& arguments) -> Async<ToolOutcome> {
                             auto params = decode_arguments<Params>(arguments);
                             if (!params) co_return std::move(params.error());
                             co_return co_await std::invoke(Run, context, std::move(*params));
                         }};
}

// What a call of a name that no row has is answered.
inline RpcError tool_not_found() {
    return RpcError{rpc_code::kInvalidParams, "tool not found"};
}

template <class Context, std::size_t N>
const Tool<Context>* find_tool(const std::array<Tool<Context>, N>& tools, std::string_view name) {
    for (const auto& row : tools) {
        if (row.entry.name == name) return &row;
    }
    return nullptr;
}

// The "tools" array of tools/list.
template <class Context, std::size_t N>
boost::json::array tool_list(const std::array<Tool<Context>, N>& tools) {
    std::array<ToolEntry, N> entries{};
    for (std::size_t i = 0; i < N; ++i)
        entries[i] = tools[i].entry;
    return tool_list(std::span<const ToolEntry>(entries));
}

}  // namespace quarn::server::mcp
