/*
 * Result stores either a value at variant index 0 or an error at index 1; wrapping errors in Err
 * lets the constructors tell them apart even when T and E are the same type. The void form keeps
 * only an error and a flag, and Status names it for string errors.
 */
#pragma once
// Expected failures travel as values; exceptions stay inside the module that raised them.
#include <string>
#include <utility>
#include <variant>

namespace wovo {

template <class E = std::string>
struct Err {
    E error;
};
template <class E>
Err(E) -> Err<E>;
inline Err<std::string> fail(std::string message) { return {std::move(message)}; }

template <class T, class E = std::string>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    // An Err<F> converts when E can be built from F, so fail's string error fits any Result whose
    // E is constructible from a string.
    template <class F>
    Result(Err<F> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    // value() and error() on the other alternative throw std::bad_variant_access from std::get.
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const E& error() const { return std::get<1>(v_); }
    E& error() { return std::get<1>(v_); }

private:
    std::variant<T, E> v_;
};

struct Unit {};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    template <class F>
    Result(Err<F> e) : err_(E(std::move(e.error))), failed_(true) {}
    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const E& error() const { return err_; }

private:
    E err_{};
    bool failed_ = false;
};

using Status = Result<void>;

}  // namespace wovo
