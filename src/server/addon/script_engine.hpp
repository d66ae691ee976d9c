#pragma once
// One JavaScript engine (a runtime and a context with the full standard library) for one addon call.
// The rest of the server sees only this class: install the host object, run the source, evaluate the
// call expression to a string, read a caught error as text. Every engine is bounded in memory and in
// time (time spent inside host functions, waiting on the network, does not count), and all engines
// at once share one memory cap.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/expected.hpp"

namespace quarn::server::addon {

// An argument as a host function receives it.
struct ScriptArg {
    enum class Kind { Undefined, Null, String, Object, Other };
    Kind kind = Kind::Undefined;
    std::string text;  // String
    // Object (arrays and functions too): the own enumerable properties whose values are strings, in
    // enumeration order.
    std::vector<std::pair<std::string, std::string>> string_members;
    std::string type_name;  // the value's typeof, for conversion errors
};

// What a host function gives back: undefined, a string, or a TypeError thrown into the script.
struct ScriptUndefined {};
struct ScriptTypeError {
    std::string message;
};
using HostResult = std::variant<ScriptUndefined, std::string, ScriptTypeError>;

struct HostFunction {
    std::string name;
    std::size_t min_args = 0;  // fewer arguments throw before `call` runs
    std::function<HostResult(const std::vector<ScriptArg>&)> call;
    // When set, `call` is not used: the function returns one plain object holding these string
    // properties, the same object on every call (changes the script makes to it stay).
    std::optional<std::vector<std::pair<std::string, std::string>>> constant_object;
};

// What the engines of all addon calls at once may hold together.
inline constexpr std::size_t kAllScriptsMemoryBytes = std::size_t{768} << 20;

// Bytes all engines hold now, and the cap on them (returns the one it replaces; for tests).
std::size_t script_memory_in_use();
std::size_t set_all_scripts_memory_cap(std::size_t bytes);

struct EngineLimits {
    std::size_t memory_bytes = std::size_t{256} << 20;
    // Script time after which evaluation is interrupted ("InternalError: interrupted").
    std::chrono::milliseconds run_time = std::chrono::minutes(10);
};

// The time limit of a call whose host requests time out after `request_timeout`: that plus 30 s, or
// 10 minutes without one.
std::chrono::milliseconds script_time_limit(std::optional<std::chrono::milliseconds> request_timeout);

class ScriptEngine {
public:
    struct CreateError {
        bool at_context = false;  // the runtime was made, the context was not
        std::string text;
    };
    static expected<std::unique_ptr<ScriptEngine>, CreateError> create(const EngineLimits& limits = {});
    // An engine for one call of `source`: when one is ready, a kept runtime whose context was made fresh
    // after its last call and already holds the script's compiled form, for `run` to start; else a new
    // engine. Either way it is bounded by `limits` from now on, and it goes back to be reset when
    // destroyed. Nothing of one call reaches another: each gets a context of its own.
    static expected<std::unique_ptr<ScriptEngine>, CreateError> create_for_script(const EngineLimits& limits,
                                                                                  std::string_view file_name,
                                                                                  std::string_view source);
    ~ScriptEngine();
    ScriptEngine(const ScriptEngine&) = delete;
    ScriptEngine& operator=(const ScriptEngine&) = delete;

    // Stores a new plain object holding `functions` (in order) as the global `name`.
    expected<void, std::string> install_object(std::string_view name, std::vector<HostFunction> functions);
    // Evaluates `source` as a global script; a failure gives the formatted error (format_js_error).
    expected<void, std::string> run(std::string_view source, std::string_view file_name = "<addon>");
    // Evaluates `expression`, whose value must be a string.
    expected<std::string, std::string> evaluate_string(std::string_view expression);
    // The same, handing the text to `use` while the engine still holds it: a large result is read in
    // place instead of being copied first.
    expected<void, std::string> evaluate_string_with(std::string_view expression,
                                                     const std::function<void(std::string_view)>& use);
    // `name = undefined`, then the context's garbage collector (for a pooled engine when its context is
    // dropped, right after the call).
    void clear_global(std::string_view name);
    // Bytes the engine holds now, as its limit counts them.
    std::size_t memory_in_use() const;
    // The engine was made ready ahead of its call (for tests).
    bool made_ahead() const;

    struct Impl;

private:
    explicit ScriptEngine(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quarn::server::addon
