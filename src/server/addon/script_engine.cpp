#include "server/addon/script_engine.hpp"

#include <malloc.h>
#include <pthread.h>
#include <quickjs.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core/json/debug_quote.hpp"
#include "server/addon/huge_pages.hpp"

namespace quarn::server::addon {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds script_time_limit(std::optional<std::chrono::milliseconds> request_timeout) {
    if (!request_timeout) return std::chrono::minutes(10);
    return *request_timeout + std::chrono::seconds(30);
}

struct ScriptEngine::Impl {
    JSRuntime* runtime = nullptr;
    JSContext* context = nullptr;
    Clock::time_point deadline;
    bool interrupted = false;
    bool hit_memory_limit = false;
    std::vector<HostFunction> functions;
    // Bytes of the shared cap this engine holds, taken in steps so that engines on many threads do not
    // meet on one counter at every allocation; none while the engine waits unused in the pool.
    std::size_t shared_held = 0;
    bool counted = true;
    // Pooled: the engine goes back to be reset when its call ends. `script` is then the compiled form of the
    // source in `script_key`, read into the fresh context and not yet run.
    bool pooled = false;
    bool made_ahead = false;
    JSValue script = JS_UNDEFINED;
    std::shared_ptr<const std::pair<std::string, std::string>> script_key;  // file name, source
    JSMallocState* malloc_state = nullptr;  // the runtime's count, as the allocator last saw it

    void free_context();
    // What the runtime holds now, as its limit counts it.
    std::size_t runtime_bytes() const { return malloc_state ? malloc_state->malloc_size : 0; }
    ~Impl();
};

namespace {

// The engine's allocator with its usual accounting, noting when the memory limit refused a request: an
// engine out of memory may no longer be able to make an error object and throws null instead. Blocks of
// several MiB (the large strings of results) come from huge pages: on machines where a fresh 4 KiB page
// costs a slow fault, filling 64 MiB of them would cost more than the script's work.
constexpr std::size_t kAllocationOverhead = 8;

// The huge blocks handed out, by address; they start on huge-page boundaries, so other blocks are
// looked up only when they happen to do so too.
std::mutex huge_mutex;
std::unordered_map<const void*, std::size_t>& huge_blocks() {
    static auto* blocks = new std::unordered_map<const void*, std::size_t>;
    return *blocks;
}

std::optional<std::size_t> huge_block_size(const void* block) {
    if ((reinterpret_cast<std::uintptr_t>(block) & (kHugeBlockMin - 1)) != 0) return std::nullopt;
    std::lock_guard lock(huge_mutex);
    const auto found = huge_blocks().find(block);
    if (found == huge_blocks().end()) return std::nullopt;
    return found->second;
}

std::size_t block_size(const void* block) {
    if (const auto huge = huge_block_size(block)) return huge_capacity(*huge);
    return malloc_usable_size(const_cast<void*>(block));
}

void* raw_alloc(std::size_t size) {
    if (size < kHugeBlockMin) return std::malloc(size);
    void* block = huge_alloc(size);
    if (!block) return std::malloc(size);
    std::lock_guard lock(huge_mutex);
    huge_blocks()[block] = size;
    return block;
}

void raw_free(void* block) {
    if (const auto huge = huge_block_size(block)) {
        {
            std::lock_guard lock(huge_mutex);
            huge_blocks().erase(block);
        }
        huge_free(block, *huge);
        return;
    }
    std::free(block);
}

// What all engines hold together: each engine has its own limit, and many scripts at once (one per
// MCP session, say) stay within this one too.
std::atomic<std::size_t> all_engines_bytes{0};
std::atomic<std::size_t> all_engines_cap{kAllScriptsMemoryBytes};

// The step in which an engine takes from and gives back to the shared count.
constexpr std::size_t kSharedStep = std::size_t{256} << 10;

// Makes the engine's share of the shared count cover `size` bytes; false when the cap refuses it.
bool cover(ScriptEngine::Impl& impl, std::size_t size) {
    if (!impl.counted || size <= impl.shared_held) return true;
    // A step ahead when there is room, else exactly what is needed.
    for (const std::size_t extra : {kSharedStep, std::size_t{0}}) {
        const std::size_t need = size - impl.shared_held + extra;
        if (all_engines_bytes.fetch_add(need) + need <= all_engines_cap.load()) {
            impl.shared_held += need;
            return true;
        }
        all_engines_bytes.fetch_sub(need);
    }
    return false;
}

// Gives back what the engine holds of the shared count beyond a step over `size`.
void uncover(ScriptEngine::Impl& impl, std::size_t size) {
    if (impl.counted && impl.shared_held > size + 2 * kSharedStep) {
        all_engines_bytes.fetch_sub(impl.shared_held - size - kSharedStep);
        impl.shared_held = size + kSharedStep;
    }
}

void release_shared(ScriptEngine::Impl& impl) {
    all_engines_bytes.fetch_sub(impl.shared_held);
    impl.shared_held = 0;
}

// Takes `grow` more bytes for the engine of `state`, within its own limit and the shared one; false
// (and the engine noted as out of memory) when either would pass its bound.
bool reserve(JSMallocState* state, std::size_t grow) {
    auto& impl = *static_cast<ScriptEngine::Impl*>(state->opaque);
    impl.malloc_state = state;
    if (state->malloc_size + grow > state->malloc_limit || !cover(impl, state->malloc_size + grow)) {
        impl.hit_memory_limit = true;
        return false;
    }
    state->malloc_size += grow;
    return true;
}

void unreserve(JSMallocState* state, std::size_t bytes) {
    state->malloc_size -= bytes;
    uncover(*static_cast<ScriptEngine::Impl*>(state->opaque), state->malloc_size);
}

// Reserved `reserved`, holds `held`: the accounting follows what the block really holds.
void settle(JSMallocState* state, std::size_t reserved, std::size_t held) {
    if (held >= reserved) {
        state->malloc_size += held - reserved;
        cover(*static_cast<ScriptEngine::Impl*>(state->opaque), state->malloc_size);
    } else {
        unreserve(state, reserved - held);
    }
}

// What a block of `size` bytes will hold: huge blocks come in whole huge pages.
std::size_t footprint(std::size_t size) {
    return size >= kHugeBlockMin ? huge_capacity(size) : size;
}

void* limited_malloc(JSMallocState* state, std::size_t size) {
    const std::size_t reserved = footprint(size) + kAllocationOverhead;
    if (!reserve(state, reserved)) return nullptr;
    void* block = raw_alloc(size);
    if (!block) {
        unreserve(state, reserved);
        return nullptr;
    }
    state->malloc_count++;
    settle(state, reserved, block_size(block) + kAllocationOverhead);
    return block;
}

void limited_free(JSMallocState* state, void* block) {
    if (!block) return;
    state->malloc_count--;
    unreserve(state, block_size(block) + kAllocationOverhead);
    raw_free(block);
}

void* limited_realloc(JSMallocState* state, void* block, std::size_t size) {
    if (!block) return size == 0 ? nullptr : limited_malloc(state, size);
    const std::size_t old_size = block_size(block);
    if (size == 0) {
        limited_free(state, block);
        return nullptr;
    }
    // Growth of one block (an array's elements, a string being built) counts like a new block.
    const std::size_t grow = footprint(size) > old_size ? footprint(size) - old_size : 0;
    if (!reserve(state, grow)) return nullptr;
    const bool huge = huge_block_size(block).has_value();
    if (!huge && size < kHugeBlockMin) {
        void* grown = std::realloc(block, size);
        if (!grown) {
            unreserve(state, grow);
            return nullptr;
        }
        settle(state, old_size + grow, malloc_usable_size(grown));
        return grown;
    }
    if (huge && size <= old_size) return block;  // the block keeps its pages and its accounting
    // Into or out of huge pages: a new block and a copy.
    void* moved = raw_alloc(size);
    if (!moved) {
        unreserve(state, grow);
        return nullptr;
    }
    std::memcpy(moved, block, std::min(old_size, size));
    raw_free(block);
    settle(state, old_size + grow, block_size(moved));
    return moved;
}

std::size_t usable_size(const void* block) {
    return block_size(block);
}

constexpr JSMallocFunctions kLimitedAllocator = {limited_malloc, limited_free, limited_realloc, usable_size};

int interrupt_handler(JSRuntime*, void* opaque) {
    auto* impl = static_cast<ScriptEngine::Impl*>(opaque);
    if (Clock::now() < impl->deadline) return 0;
    impl->interrupted = true;
    return 1;
}

// The text of a string value (lone surrogates come out as their three-byte form).
std::string to_text(JSContext* ctx, JSValueConst value) {
    std::size_t length = 0;
    const char* chars = JS_ToCStringLen(ctx, &length, value);
    if (!chars) {
        JS_FreeValue(ctx, JS_GetException(ctx));
        return {};
    }
    std::string text(chars, length);
    JS_FreeCString(ctx, chars);
    return text;
}

std::string type_name(JSContext* ctx, JSValueConst value) {
    if (JS_IsUndefined(value)) return "undefined";
    if (JS_IsNull(value)) return "null";
    if (JS_IsBool(value)) return "boolean";
    if (JS_IsNumber(value)) return "number";
    if (JS_IsString(value)) return "string";
    if (JS_IsSymbol(value)) return "symbol";
    if (JS_IsBigInt(ctx, value)) return "bigint";
    if (JS_IsFunction(ctx, value)) return "function";
    if (JS_IsObject(value)) return "object";
    return "value";
}

// A thrown value that is not an error object, as a developer would read it.
std::string debug_rendering(JSContext* ctx, JSValueConst value) {
    if (JS_IsString(value)) {
        std::string out;
        core::json::debug_quoted(out, to_text(ctx, value));
        return out;
    }
    return to_text(ctx, value);
}

std::string string_property(JSContext* ctx, JSValueConst object, const char* name) {
    JSValue member = JS_GetPropertyStr(ctx, object, name);
    std::string text;
    if (JS_IsString(member)) text = to_text(ctx, member);
    if (JS_IsException(member)) JS_FreeValue(ctx, JS_GetException(ctx));
    JS_FreeValue(ctx, member);
    return text;
}

// An error object gives "Error:", its message and its stack; errors the engine raises itself (out of
// memory, stack overflow, interrupted) carry their name before the message so that they read apart
// from what a script throws.
std::string format_js_error(JSContext* ctx, JSValueConst exception) {
    if (!JS_IsError(ctx, exception))
        return "Exception generated by QuickJS: thrown " + type_name(ctx, exception) +
               " value: " + debug_rendering(ctx, exception);
    std::string text = "Error:";
    std::string message = string_property(ctx, exception, "message");
    const std::string name = string_property(ctx, exception, "name");
    if (name == "InternalError") message = name + ": " + message;
    if (!message.empty()) text += " " + message;
    const std::string stack = string_property(ctx, exception, "stack");
    if (!stack.empty()) text += "\n" + stack;
    return text;
}

std::string take_exception(ScriptEngine::Impl& impl) {
    JSValue exception = JS_GetException(impl.context);
    std::string text;
    if (impl.interrupted)
        text = "Error: InternalError: interrupted";
    else if (impl.hit_memory_limit && !JS_IsError(impl.context, exception))
        text = "Error: InternalError: out of memory";
    else
        text = format_js_error(impl.context, exception);
    JS_FreeValue(impl.context, exception);
    return text;
}

ScriptArg convert_arg(JSContext* ctx, JSValueConst value) {
    ScriptArg arg;
    arg.type_name = type_name(ctx, value);
    if (JS_IsUndefined(value)) return arg;
    if (JS_IsNull(value)) {
        arg.kind = ScriptArg::Kind::Null;
    } else if (JS_IsString(value)) {
        arg.kind = ScriptArg::Kind::String;
        arg.text = to_text(ctx, value);
    } else if (JS_IsObject(value)) {
        arg.kind = ScriptArg::Kind::Object;
        JSPropertyEnum* names = nullptr;
        std::uint32_t count = 0;
        if (JS_GetOwnPropertyNames(ctx, &names, &count, value, JS_GPN_STRING_MASK | JS_GPN_ENUM_ONLY) < 0) {
            JS_FreeValue(ctx, JS_GetException(ctx));
            return arg;
        }
        for (std::uint32_t i = 0; i < count; ++i) {
            JSValue member = JS_GetProperty(ctx, value, names[i].atom);
            if (JS_IsString(member)) {
                const char* key = JS_AtomToCString(ctx, names[i].atom);
                if (key) {
                    arg.string_members.emplace_back(key, to_text(ctx, member));
                    JS_FreeCString(ctx, key);
                }
            } else if (JS_IsException(member)) {
                JS_FreeValue(ctx, JS_GetException(ctx));
            }
            JS_FreeValue(ctx, member);
        }
        for (std::uint32_t i = 0; i < count; ++i)
            JS_FreeAtom(ctx, names[i].atom);
        js_free(ctx, names);
    } else {
        arg.kind = ScriptArg::Kind::Other;
    }
    return arg;
}

JSValue call_host(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv, int, JSValue* data) {
    auto* impl = static_cast<ScriptEngine::Impl*>(JS_GetContextOpaque(ctx));
    std::int32_t index = 0;
    JS_ToInt32(ctx, &index, data[0]);
    const HostFunction& function = impl->functions.at(static_cast<std::size_t>(index));
    if (function.constant_object) return JS_DupValue(ctx, data[1]);
    if (static_cast<std::size_t>(argc) < function.min_args)
        return JS_ThrowTypeError(ctx, "%s: expected at least %zu arguments, got %d", function.name.c_str(),
                                 function.min_args, argc);
    std::vector<ScriptArg> args;
    args.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i)
        args.push_back(convert_arg(ctx, argv[i]));

    // Waiting on the host is not script time.
    const auto started = Clock::now();
    HostResult result = function.call(args);
    impl->deadline += Clock::now() - started;

    if (auto* text = std::get_if<std::string>(&result))
        return JS_NewStringLen(ctx, text->data(), text->size());
    if (auto* error = std::get_if<ScriptTypeError>(&result))
        return JS_ThrowTypeError(ctx, "%s", error->message.c_str());
    return JS_UNDEFINED;
}

// Scripts compiled once per file name and source: a later engine reads the compiled form instead of
// parsing the source again. Only bytes the engine wrote itself are ever read back.
class CompiledScripts {
public:
    using Bytecode = std::shared_ptr<const std::vector<std::uint8_t>>;

    Bytecode find(std::string_view file, std::string_view source) {
        std::lock_guard lock(mutex_);
        const auto found = scripts_.find(KeyView{file, source});
        return found == scripts_.end() ? nullptr : found->second;
    }

    void add(std::string_view file, std::string_view source, std::vector<std::uint8_t> bytecode) {
        const std::size_t cost = file.size() + source.size() + bytecode.size();
        if (cost > kMaxBytes / 4) return;
        std::lock_guard lock(mutex_);
        // Replaced sources leave entries behind; starting over now and then bounds them.
        if (bytes_ + cost > kMaxBytes) {
            scripts_.clear();
            bytes_ = 0;
        }
        if (scripts_
                .try_emplace(Key{std::string(file), std::string(source)},
                             std::make_shared<const std::vector<std::uint8_t>>(std::move(bytecode)))
                .second)
            bytes_ += cost;
    }

private:
    static constexpr std::size_t kMaxBytes = std::size_t{32} << 20;
    struct Key {
        std::string file;
        std::string source;
    };
    struct KeyView {
        std::string_view file;
        std::string_view source;
    };
    struct Less {
        using is_transparent = void;
        static KeyView view(const Key& k) { return {k.file, k.source}; }
        static KeyView view(const KeyView& k) { return k; }
        template <class A, class B>
        bool operator()(const A& a, const B& b) const {
            const KeyView x = view(a);
            const KeyView y = view(b);
            return std::tie(x.file, x.source) < std::tie(y.file, y.source);
        }
    };

    std::mutex mutex_;
    std::map<Key, Bytecode, Less> scripts_;
    std::size_t bytes_ = 0;
};

CompiledScripts& compiled_scripts() {
    static auto* scripts = new CompiledScripts;
    return *scripts;
}

// The function of `source` in `ctx`, read back compiled when an engine compiled it before.
JSValue compile_script(JSContext* ctx, std::string_view source, std::string_view file_name) {
    if (auto compiled = compiled_scripts().find(file_name, source))
        return JS_ReadObject(ctx, compiled->data(), compiled->size(), JS_READ_OBJ_BYTECODE);
    const std::string text(source);  // the engine wants a terminating zero
    const std::string file(file_name);
    JSValue function = JS_Eval(ctx, text.c_str(), text.size(), file.c_str(),
                               JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_COMPILE_ONLY);
    if (!JS_IsException(function)) {
        std::size_t size = 0;
        if (std::uint8_t* bytes = JS_WriteObject(ctx, &size, function, JS_WRITE_OBJ_BYTECODE)) {
            compiled_scripts().add(file_name, source, std::vector<std::uint8_t>(bytes, bytes + size));
            js_free(ctx, bytes);
        } else {
            JS_FreeValue(ctx, JS_GetException(ctx));  // not kept; the script still runs
        }
    }
    return function;
}

using ScriptKey = std::shared_ptr<const std::pair<std::string, std::string>>;

// Engines made ready for the scripts that ran lately. Making a context with the whole standard library
// costs several times a local HTTP round trip, so a call takes an engine whose fresh context already
// holds its script's compiled form, and the keeper threads make the next one meanwhile. An engine
// whose call ended comes back here: its context is dropped and collected (nothing a call left behind
// reaches the next one) and its runtime gets a fresh context. An engine that hit its memory or time
// limit, or left work queued in the runtime, is not reused.
class EnginePool {
public:
    using Impl = ScriptEngine::Impl;

    // A ready engine for `key`, else nothing; notes the use so that the keepers make more. While engines
    // are still in stock the call wakes nobody: the engine it gives back wakes a keeper, which then
    // tops the stock up as well, and a wake-up at the start of a call costs the call its core.
    std::unique_ptr<Impl> take(const ScriptKey& key) {
        std::unique_ptr<Impl> impl;
        bool low = true;
        {
            std::lock_guard lock(mutex_);
            Script& script = scripts_[join(*key)];
            if (!script.key) script.key = key;
            script.last_use = Clock::now();
            if (!script.ready.empty()) {
                impl = std::move(script.ready.back());
                script.ready.pop_back();
                --ready_total_;
                low = script.ready.size() < kReadyPerScript / 2;
            }
        }
        if (low) wake_keeper();
        return impl;
    }

    // The engine of a call that ended.
    void give_back(std::unique_ptr<Impl> impl) {
        {
            std::lock_guard lock(mutex_);
            if (returned_.size() < kMaxReturned) {
                returned_.push_back(std::move(impl));
                impl = nullptr;
            }
        }
        if (!impl && wake_keeper()) return;
        // No keeper to hand it to: this thread drops it.
        std::lock_guard lock(mutex_);
        if (!impl && keepers_ == 0 && !returned_.empty()) {
            impl = std::move(returned_.back());
            returned_.pop_back();
        }
        impl.reset();
    }

private:
    static constexpr std::size_t kReadyPerScript = 4;
    static constexpr std::size_t kReadyTotal = 16;
    static constexpr std::size_t kMaxReturned = 64;
    static constexpr int kMaxKeepers = 4;
    static constexpr auto kKeeperIdle = std::chrono::seconds(10);
    static constexpr auto kScriptIdle = std::chrono::seconds(60);
    // More than a runtime without a context holds (it keeps a few hundred KiB of atoms and shapes).
    static constexpr std::size_t kRuntimeBaseBytes = std::size_t{1} << 20;

    struct Script {
        ScriptKey key;
        std::vector<std::unique_ptr<Impl>> ready;
        std::size_t building = 0;
        Clock::time_point last_use;
    };

    static std::string join(const std::pair<std::string, std::string>& key) {
        std::string joined;
        joined.reserve(key.first.size() + key.second.size() + 1);
        return joined.append(key.first).append(1, '\0').append(key.second);
    }

    // What a keeper does next: make an engine ready for the script used most lately that has fewer
    // than it may, taking one from a script used less lately when the pool is full.
    struct Plan {
        Script* script = nullptr;
        Script* victim = nullptr;
    };
    Plan plan() {
        Plan next;
        for (auto& [joined, script] : scripts_)
            if (script.ready.size() + script.building < kReadyPerScript &&
                (!next.script || script.last_use > next.script->last_use))
                next.script = &script;
        if (!next.script || ready_total_ + building_total_ < kReadyTotal) return next;
        for (auto& [joined, script] : scripts_)
            if (!script.ready.empty() && script.last_use < next.script->last_use &&
                (!next.victim || script.last_use < next.victim->last_use))
                next.victim = &script;
        if (!next.victim) next.script = nullptr;
        return next;
    }

    bool has_work() { return !returned_.empty() || plan().script != nullptr; }

    // Wakes an idle keeper or starts one; false when there is none and none could be started.
    bool wake_keeper() {
        std::unique_lock lock(mutex_);
        if (!has_work()) return keepers_ > 0;
        if (idle_keepers_ > 0) {
            wake_.notify_one();
            return true;
        }
        if (keepers_ >= kMaxKeepers) return true;
        ++keepers_;
        lock.unlock();
        try {
            std::thread([this] { keep(); }).detach();
        } catch (const std::system_error&) {
            lock.lock();
            --keepers_;
            return keepers_ > 0;
        }
        return true;
    }

    void keep() {
        pthread_setname_np(pthread_self(), "quarn-js-keeper");
        // Work made ahead: woken by a call, a keeper must not take that call's core from it.
        sched_param batch{};
        pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch);
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_keepers_;
            const bool woken = wake_.wait_for(lock, kKeeperIdle, [this] { return has_work(); });
            --idle_keepers_;
            if (!woken) {
                expire();
                // The last keeper stays while engines wait, to let them go once unused.
                if (!has_work() && (keepers_ > 1 || ready_total_ == 0)) {
                    --keepers_;
                    return;
                }
                continue;
            }
            std::unique_ptr<Impl> impl;
            if (!returned_.empty()) {
                impl = std::move(returned_.front());
                returned_.pop_front();
            }
            const Plan next = plan();
            ScriptKey key = next.script ? next.script->key : nullptr;
            std::unique_ptr<Impl> evicted;
            if (next.victim) {
                evicted = std::move(next.victim->ready.back());
                next.victim->ready.pop_back();
                --ready_total_;
            }
            if (next.script) {
                ++next.script->building;
                ++building_total_;
            }
            lock.unlock();
            if (impl && !reset(*impl)) impl.reset();
            if (evicted && !impl && reset(*evicted)) impl = std::move(evicted);
            evicted.reset();
            if (key)
                impl = fill(std::move(impl), key);
            else
                impl.reset();
            lock.lock();
            if (!key) continue;
            --building_total_;
            const auto found = scripts_.find(join(*key));
            if (found == scripts_.end()) continue;
            --found->second.building;
            if (impl) {
                found->second.ready.push_back(std::move(impl));
                ++ready_total_;
            } else if (found->second.ready.empty() && found->second.building == 0) {
                scripts_.erase(found);  // cannot be made ready (it does not compile, or memory ran out)
            }
        }
    }

    // Drops the scripts unused for a while, and their engines with them (outside the lock).
    void expire() {
        std::vector<std::unique_ptr<Impl>> dropped;
        const auto now = Clock::now();
        for (auto it = scripts_.begin(); it != scripts_.end();) {
            if (now - it->second.last_use > kScriptIdle && it->second.building == 0) {
                for (auto& impl : it->second.ready)
                    dropped.push_back(std::move(impl));
                ready_total_ -= it->second.ready.size();
                it = scripts_.erase(it);
            } else {
                ++it;
            }
        }
        mutex_.unlock();
        dropped.clear();
        mutex_.lock();
    }

    // Drops the context of a call that ended; false when the runtime is not to be used again.
    static bool reset(Impl& impl) {
        JS_UpdateStackTop(impl.runtime);
        if (impl.interrupted || impl.hit_memory_limit || JS_IsJobPending(impl.runtime)) return false;
        if (!JS_IsUndefined(impl.script)) JS_FreeValue(impl.context, impl.script);
        impl.script = JS_UNDEFINED;
        impl.free_context();
        impl.functions.clear();
        release_shared(impl);
        impl.counted = false;
        // Whatever the call made is gone with its context; a runtime that still holds more than a
        // fresh one would is let go.
        return impl.runtime_bytes() <= kRuntimeBaseBytes;
    }

    // `impl` (a runtime without context) or a new engine, with a fresh context holding the compiled form
    // of `key`'s script; nothing when that fails.
    static std::unique_ptr<Impl> fill(std::unique_ptr<Impl> impl, const ScriptKey& key) {
        if (!impl) {
            impl = std::make_unique<Impl>();
            impl->counted = false;
            impl->runtime = JS_NewRuntime2(&kLimitedAllocator, impl.get());
            if (!impl->runtime) return nullptr;
            JS_SetInterruptHandler(impl->runtime, interrupt_handler, impl.get());
        }
        JS_UpdateStackTop(impl->runtime);
        JS_SetMemoryLimit(impl->runtime, EngineLimits{}.memory_bytes);
        impl->deadline = Clock::time_point::max();
        impl->context = JS_NewContext(impl->runtime);
        if (!impl->context) return nullptr;
        JS_SetContextOpaque(impl->context, impl.get());
        impl->script = compile_script(impl->context, key->second, key->first);
        if (JS_IsException(impl->script)) {
            impl->script = JS_UNDEFINED;
            JS_FreeValue(impl->context, JS_GetException(impl->context));
            return nullptr;
        }
        impl->pooled = true;
        impl->made_ahead = true;
        impl->script_key = key;
        return impl;
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::unordered_map<std::string, Script> scripts_;
    std::deque<std::unique_ptr<Impl>> returned_;
    std::size_t ready_total_ = 0;
    std::size_t building_total_ = 0;
    int keepers_ = 0;
    int idle_keepers_ = 0;
};

EnginePool& engine_pool() {
    static auto* pool = new EnginePool;  // its keepers outlive every static
    return *pool;
}

}  // namespace

void ScriptEngine::Impl::free_context() {
    if (context) JS_FreeContext(context);
    context = nullptr;
    if (runtime) JS_RunGC(runtime);
}

ScriptEngine::Impl::~Impl() {
    if (context && !JS_IsUndefined(script)) JS_FreeValue(context, script);
    free_context();
    if (runtime) JS_FreeRuntime(runtime);
    release_shared(*this);
}

std::size_t script_memory_in_use() {
    return all_engines_bytes.load();
}

std::size_t set_all_scripts_memory_cap(std::size_t bytes) {
    return all_engines_cap.exchange(bytes);
}

ScriptEngine::ScriptEngine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ScriptEngine::~ScriptEngine() {
    if (impl_ && impl_->pooled) engine_pool().give_back(std::move(impl_));
}

expected<std::unique_ptr<ScriptEngine>, ScriptEngine::CreateError> ScriptEngine::create(
    const EngineLimits& limits) {
    auto impl = std::make_unique<Impl>();
    impl->runtime = JS_NewRuntime2(&kLimitedAllocator, impl.get());
    if (!impl->runtime) return unexpected(CreateError{false, "out of memory"});
    JS_SetMemoryLimit(impl->runtime, limits.memory_bytes);
    impl->deadline = Clock::now() + limits.run_time;
    JS_SetInterruptHandler(impl->runtime, interrupt_handler, impl.get());
    impl->context = JS_NewContext(impl->runtime);
    if (!impl->context) return unexpected(CreateError{true, "out of memory"});
    JS_SetContextOpaque(impl->context, impl.get());
    return std::unique_ptr<ScriptEngine>(new ScriptEngine(std::move(impl)));
}

expected<std::unique_ptr<ScriptEngine>, ScriptEngine::CreateError> ScriptEngine::create_for_script(
    const EngineLimits& limits, std::string_view file_name, std::string_view source) {
    auto key = std::make_shared<const std::pair<std::string, std::string>>(file_name, source);
    auto impl = engine_pool().take(key);
    if (impl) {
        JS_UpdateStackTop(impl->runtime);
        impl->counted = true;
        if (cover(*impl, impl->runtime_bytes())) {
            JS_SetMemoryLimit(impl->runtime, limits.memory_bytes);
            impl->deadline = Clock::now() + limits.run_time;
            impl->hit_memory_limit = false;
            return std::unique_ptr<ScriptEngine>(new ScriptEngine(std::move(impl)));
        }
        impl.reset();  // the shared cap is reached: a new engine meets it as well
    }
    auto made = create(limits);
    if (!made) return made;
    (*made)->impl_->pooled = true;
    (*made)->impl_->script_key = std::move(key);
    return made;
}

expected<void, std::string> ScriptEngine::install_object(std::string_view name,
                                                         std::vector<HostFunction> functions) {
    JSContext* ctx = impl_->context;
    JSValue object = JS_NewObject(ctx);
    if (JS_IsException(object)) return unexpected(take_exception(*impl_));
    const std::size_t first = impl_->functions.size();
    for (auto& function : functions)
        impl_->functions.push_back(std::move(function));
    for (std::size_t i = first; i < impl_->functions.size(); ++i) {
        const auto& function = impl_->functions[i];
        JSValue data[2] = {JS_NewInt32(ctx, static_cast<std::int32_t>(i)), JS_UNDEFINED};
        if (function.constant_object) {
            data[1] = JS_NewObject(ctx);
            bool filled = !JS_IsException(data[1]);
            for (const auto& [key, value] : *function.constant_object) {
                if (!filled) break;
                JSValue text = JS_NewStringLen(ctx, value.data(), value.size());
                filled = !JS_IsException(text) && JS_SetPropertyStr(ctx, data[1], key.c_str(), text) >= 0;
            }
            if (!filled) {
                JS_FreeValue(ctx, data[1]);
                JS_FreeValue(ctx, object);
                return unexpected(take_exception(*impl_));
            }
        }
        JSValue fn = JS_NewCFunctionData(ctx, call_host, static_cast<int>(function.min_args), 0, 2, data);
        JS_FreeValue(ctx, data[1]);  // the function holds its own reference
        if (JS_IsException(fn) || JS_SetPropertyStr(ctx, object, function.name.c_str(), fn) < 0) {
            JS_FreeValue(ctx, object);
            return unexpected(take_exception(*impl_));
        }
    }
    JSValue global = JS_GetGlobalObject(ctx);
    const std::string key(name);
    const int stored = JS_SetPropertyStr(ctx, global, key.c_str(), object);
    JS_FreeValue(ctx, global);
    if (stored < 0) return unexpected(take_exception(*impl_));
    return {};
}

expected<void, std::string> ScriptEngine::run(std::string_view source, std::string_view file_name) {
    JSContext* ctx = impl_->context;
    JSValue function = JS_UNDEFINED;
    if (!JS_IsUndefined(impl_->script) && impl_->script_key->first == file_name &&
        impl_->script_key->second == source)
        std::swap(function, impl_->script);
    else
        function = compile_script(ctx, source, file_name);
    if (JS_IsException(function)) return unexpected(take_exception(*impl_));
    JSValue value = JS_EvalFunction(ctx, function);
    if (JS_IsException(value)) return unexpected(take_exception(*impl_));
    JS_FreeValue(ctx, value);
    return {};
}

expected<void, std::string> ScriptEngine::evaluate_string_with(
    std::string_view expression, const std::function<void(std::string_view)>& use) {
    const std::string text(expression);
    JSContext* ctx = impl_->context;
    JSValue value = JS_Eval(ctx, text.c_str(), text.size(), "<call>", JS_EVAL_TYPE_GLOBAL);
    if (JS_IsException(value)) return unexpected(take_exception(*impl_));
    if (!JS_IsString(value)) {
        std::string error = "Error converting from js '" + type_name(ctx, value) + "' into type 'String'";
        JS_FreeValue(ctx, value);
        return unexpected(std::move(error));
    }
    std::size_t length = 0;
    const char* chars = JS_ToCStringLen(ctx, &length, value);
    JS_FreeValue(ctx, value);
    if (!chars) {
        JS_FreeValue(ctx, JS_GetException(ctx));
        use({});
        return {};
    }
    try {
        use(std::string_view(chars, length));
    } catch (...) {
        JS_FreeCString(ctx, chars);
        throw;
    }
    JS_FreeCString(ctx, chars);
    return {};
}

expected<std::string, std::string> ScriptEngine::evaluate_string(std::string_view expression) {
    std::string result;
    auto evaluated = evaluate_string_with(expression, [&](std::string_view text) { result = text; });
    if (!evaluated) return unexpected(std::move(evaluated.error()));
    return result;
}

bool ScriptEngine::made_ahead() const {
    return impl_->made_ahead;
}

std::size_t ScriptEngine::memory_in_use() const {
    JSMemoryUsage usage{};
    JS_ComputeMemoryUsage(impl_->runtime, &usage);
    return static_cast<std::size_t>(usage.malloc_size);
}

void ScriptEngine::clear_global(std::string_view name) {
    JSContext* ctx = impl_->context;
    JSValue global = JS_GetGlobalObject(ctx);
    const std::string key(name);
    JS_SetPropertyStr(ctx, global, key.c_str(), JS_UNDEFINED);
    JS_FreeValue(ctx, global);
    JS_FreeValue(ctx, JS_GetException(ctx));
    // A pooled engine's context is dropped and collected right after the call.
    if (!impl_->pooled) JS_RunGC(impl_->runtime);
}

}  // namespace quarn::server::addon
