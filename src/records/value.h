#pragma once

#include <optional>
#include <type_traits>
#include <utility>

namespace norvane {

// One slot of a change record: absent (left out of the statement), or present with a value or with null.
template <class T>
class Value {
  public:
    Value() = default;
    Value(T value) : state_(State::Set), value_(std::move(value)) {}  // NOLINT: a plain value is present
    Value(std::nullopt_t) : state_(State::Null) {}                    // NOLINT: explicit null
    Value(std::optional<T> value)                                     // NOLINT
        : state_(value ? State::Set : State::Null), value_(std::move(value)) {}
    template <class U>
    requires std::is_constructible_v<T, U&&> &&
        (!std::is_same_v<std::decay_t<U>, T>)&&(!std::is_same_v<std::decay_t<U>, std::nullopt_t>)&&(
            !std::is_same_v<std::decay_t<U>,
                            std::optional<T>>)&&(!std::is_same_v<std::decay_t<U>,
                                                                 Value<T>>)&&(!std::is_same_v<T, bool> ||
                                                                              std::is_same_v<std::decay_t<U>,
                                                                                             bool>)
            Value(U&& value)
        : state_(State::Set), value_(T(std::forward<U>(value))) {}  // NOLINT

    // A text or pointer is never a flag.
    template <class U>
    requires std::is_same_v<T, bool> && std::is_pointer_v<std::decay_t<U>> Value(U)
    = delete;

    static Value absent() { return Value(); }

    bool present() const { return state_ != State::Absent; }
    bool isNull() const { return state_ == State::Null; }
    bool hasValue() const { return state_ == State::Set; }
    // The value of a present slot: empty for null.
    const std::optional<T>& get() const { return value_; }
    const T& value() const { return *value_; }

    bool operator==(const Value&) const = default;

  private:
    enum class State : unsigned char { Absent, Null, Set };
    State state_ = State::Absent;
    std::optional<T> value_;
};

}  // namespace norvane
