#pragma once
// Box<T>: a value held on the heap, copied deeply with its owner. Recursive records (a split layout
// holds two layouts) keep their children in it. A box always holds a value, except after it was moved
// from: then it may only be assigned to or destroyed.

#include <memory>
#include <type_traits>
#include <utility>

namespace quarn::core {

template <class T>
class Box {
public:
    Box() : p_(std::make_unique<T>()) {}
    // Implicit from anything that makes a T, so that a split can take its children as written:
    // Split{dir, 50.0f, TerminalLayoutTerminal{a}, TerminalLayoutTerminal{b}}.
    template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, Box>) Box(U&& value)
        : p_(std::make_unique<T>(std::forward<U>(value))) {}  // NOLINT(google-explicit-constructor)
    Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
    Box(Box&& o) noexcept = default;
    Box& operator=(const Box& o) {
        if (this != &o) p_ = std::make_unique<T>(*o.p_);
        return *this;
    }
    Box& operator=(Box&& o) noexcept = default;
    ~Box() = default;

    T& operator*() { return *p_; }
    const T& operator*() const { return *p_; }
    T* operator->() { return p_.get(); }
    const T* operator->() const { return p_.get(); }

    friend bool operator==(const Box& a, const Box& b) { return *a.p_ == *b.p_; }

private:
    std::unique_ptr<T> p_;
};

}  // namespace quarn::core
