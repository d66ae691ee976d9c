/*
 * Holds either a result or an error in the same storage, with one flag telling which of the two is
 * alive. A function returns a plain value for success or wraps its error in unexpected, and the
 * converting constructors set the flag to match. The caller tests the result before reading it:
 * value() checks the flag and throws, while the dereference operators and error() trust the
 * caller. Copying, assignment and destruction branch on the flag, so it must match the living
 * member whenever they run.
 */
#pragma once
// quarn::expected / quarn::unexpected: std::expected where the standard library has it (GCC 12),
// and a small stand-in with the same interface for clang 14, which builds the fuzz targets but
// cannot compile libstdc++'s <expected>. Code uses only what both provide: construction from a
// value or an unexpected, has_value, operator bool, value, error, operator* and ->, value_or.

#include <version>

#if defined(__cpp_lib_expected) && !defined(QUARN_EXPECTED_FALLBACK)
#include <expected>
namespace quarn {
using std::expected;
using std::unexpected;
}  // namespace quarn
#else
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace quarn {

template <class E>
class unexpected {
public:
    // Explicit, so an error has to be wrapped by name: with T and E both int, returning 5 is a
    // success and returning unexpected(5) a failure.
    constexpr explicit unexpected(E e) : error_(std::move(e)) {}
    constexpr const E& error() const& noexcept { return error_; }
    constexpr E& error() & noexcept { return error_; }
    constexpr E&& error() && noexcept { return std::move(error_); }

private:
    E error_;
};
template <class E>
unexpected(E) -> unexpected<E>;

class bad_expected_access : public std::logic_error {
public:
    bad_expected_access() : std::logic_error("bad expected access") {}
};

template <class T, class E>
class expected {
public:
    using value_type = T;
    using error_type = E;

    constexpr expected() requires std::is_default_constructible_v<T> : has_(true) { new (&val_) T(); }
    // The exclusions keep this forwarding constructor from taking another expected, which belongs
    // to copy and move, or an unexpected<E>, which must set the error state.
    template <class U = T>
        requires(std::is_constructible_v<T, U &&> &&
                 !std::is_same_v<std::remove_cvref_t<U>, expected> &&
                 !std::is_same_v<std::remove_cvref_t<U>, unexpected<E>>)
    constexpr expected(U&& v) : has_(true) { new (&val_) T(std::forward<U>(v)); }
    template <class G>
    constexpr expected(const unexpected<G>& u) : has_(false) { new (&err_) E(u.error()); }
    template <class G>
    constexpr expected(unexpected<G>&& u) : has_(false) { new (&err_) E(std::move(u).error()); }

    expected(const expected& o) : has_(o.has_) {
        if (has_) new (&val_) T(o.val_); else new (&err_) E(o.err_);
    }
    // The source keeps its flag and a moved-from member, which its own destructor still destroys.
    expected(expected&& o) noexcept(std::is_nothrow_move_constructible_v<T> &&
                                    std::is_nothrow_move_constructible_v<E>)
        : has_(o.has_) {
        if (has_) new (&val_) T(std::move(o.val_)); else new (&err_) E(std::move(o.err_));
    }
    expected& operator=(const expected& o) {
        // The order matters: destroy() reads the old flag, then the copied flag selects the member
        // to construct. Without the self check, the source would be destroyed before it is copied.
        if (this != &o) { destroy(); has_ = o.has_; if (has_) new (&val_) T(o.val_); else new (&err_) E(o.err_); }
        return *this;
    }
    expected& operator=(expected&& o) noexcept {
        if (this != &o) {
            destroy(); has_ = o.has_;
            if (has_) new (&val_) T(std::move(o.val_)); else new (&err_) E(std::move(o.err_));
        }
        return *this;
    }
    ~expected() { destroy(); }

    constexpr bool has_value() const noexcept { return has_; }
    constexpr explicit operator bool() const noexcept { return has_; }
    T& value() & { check(); return val_; }
    const T& value() const& { check(); return val_; }
    T&& value() && { check(); return std::move(val_); }
    // Requires has_value(); on a failed result this refers to a member that was never constructed.
    T& operator*() & noexcept { return val_; }
    const T& operator*() const& noexcept { return val_; }
    T&& operator*() && noexcept { return std::move(val_); }
    T* operator->() noexcept { return &val_; }
    const T* operator->() const noexcept { return &val_; }
    E& error() & noexcept { return err_; }
    const E& error() const& noexcept { return err_; }
    E&& error() && noexcept { return std::move(err_); }
    template <class U>
    T value_or(U&& d) const& { return has_ ? val_ : static_cast<T>(std::forward<U>(d)); }
    // Moves the held value out, so a temporary result also works with a move-only T.
    template <class U>
    T value_or(U&& d) && { return has_ ? std::move(val_) : static_cast<T>(std::forward<U>(d)); }

private:
    void check() const { if (!has_) throw bad_expected_access(); }
    // Leaves has_ unchanged, so outside the destructor a new member must be constructed straight
    // afterwards.
    void destroy() { if (has_) val_.~T(); else err_.~E(); }
    // An anonymous union neither constructs nor destroys its members by itself, hence the
    // placement new and explicit destructor calls.
    union { T val_; E err_; };
    bool has_;
};

// Success carries no data here, so only the error is ever constructed or destroyed.
template <class E>
class expected<void, E> {
public:
    using value_type = void;
    using error_type = E;

    constexpr expected() noexcept : has_(true) {}
    template <class G>
    constexpr expected(const unexpected<G>& u) : has_(false) { new (&err_) E(u.error()); }
    template <class G>
    constexpr expected(unexpected<G>&& u) : has_(false) { new (&err_) E(std::move(u).error()); }
    expected(const expected& o) : has_(o.has_) { if (!has_) new (&err_) E(o.err_); }
    expected(expected&& o) noexcept : has_(o.has_) { if (!has_) new (&err_) E(std::move(o.err_)); }
    expected& operator=(const expected& o) {
        if (this != &o) { destroy(); has_ = o.has_; if (!has_) new (&err_) E(o.err_); }
        return *this;
    }
    expected& operator=(expected&& o) noexcept {
        // Going from failure to success only destroys the old error; going from success to failure
        // only constructs one.
        if (this != &o) { destroy(); has_ = o.has_; if (!has_) new (&err_) E(std::move(o.err_)); }
        return *this;
    }
    ~expected() { destroy(); }

    constexpr bool has_value() const noexcept { return has_; }
    constexpr explicit operator bool() const noexcept { return has_; }
    void value() const { if (!has_) throw bad_expected_access(); }
    void operator*() const noexcept {}
    E& error() & noexcept { return err_; }
    const E& error() const& noexcept { return err_; }
    E&& error() && noexcept { return std::move(err_); }

private:
    void destroy() { if (!has_) err_.~E(); }
    union { E err_; };
    bool has_;
};

}  // namespace quarn
#endif
