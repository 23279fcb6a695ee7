/*
 * Carries the outcome of a call that can fail as a return value, without throwing. A failing
 * function returns fail() or unexpected(), whose wrapper converts to a Result of whatever value
 * type that function declares; a succeeding one returns its value directly. The caller tests the
 * Result before it reads the value or the error, because the accessors assert that the matching
 * side is held.
 */
#pragma once
// A small stand-in for std::expected (not in g++ 12): a value or an error.

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace velmora {

// The error of most fallible calls: the text that the caller logs.
struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
};

template <class E>
struct Unexpected {
    E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
    return {std::forward<E>(e)};
}

inline Unexpected<Error> fail(std::string message) { return {Error{std::move(message)}}; }

template <class T, class E = Error>
class [[nodiscard]] Result {
public:
    // Result itself is excluded so that copying a non-const Result picks the copy constructor, not
    // this template.
    template <class U = T>
    requires std::is_constructible_v<T, U&&> &&(!std::is_same_v<std::decay_t<U>, Result>)Result(U&& v)
        : v_(std::in_place_index<0>, std::forward<U>(v)) {}
    // The wrapper marks the error side, and the variant is built by index, so T and E may be the
    // same type.
    template <class G>
    Result(Unexpected<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & {
        assert(has_value());
        return std::get<0>(v_);
    }
    const T& value() const& {
        assert(has_value());
        return std::get<0>(v_);
    }
    T&& value() && {
        assert(has_value());
        return std::get<0>(std::move(v_));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & {
        assert(!has_value());
        return std::get<1>(v_);
    }
    const E& error() const& {
        assert(!has_value());
        return std::get<1>(v_);
    }
    E&& error() && {
        assert(!has_value());
        return std::get<1>(std::move(v_));
    }

private:
    std::variant<T, E> v_;
};

// With no value to hold, a flag tells the outcome. A default-constructed object means success,
// which lets a function end with "return {};". E must be default-constructible, since e_ exists on
// success too.
template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    template <class G>
    Result(Unexpected<G> e) : e_(std::move(e.error)), ok_(false) {}

    bool has_value() const { return ok_; }
    explicit operator bool() const { return ok_; }
    void value() const { assert(ok_); }
    const E& error() const& {
        assert(!ok_);
        return e_;
    }
    E&& error() && {
        assert(!ok_);
        return std::move(e_);
    }

private:
    E e_{};
    bool ok_ = true;
};

}  // namespace velmora
