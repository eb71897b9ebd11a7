// Errors as values. An Error is either empty (success) or carries a short
// lowercase message and, optionally, the inner error it wraps. Shared
// sentinel errors (ErrNotFound and the like) are compared by identity
// through any depth of wrapping with Is().
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace qvan::util {

class Error {
 public:
  // The success value.
  Error() = default;

  // A new error with this message and no inner error. Every call makes a
  // distinct identity; define sentinels once and share them.
  static Error New(std::string message) { return Error(std::make_shared<const Rep>(Rep{std::move(message), nullptr})); }

  // A new error whose message is `message` (already containing the inner
  // text where the caller wants it) and whose inner error is `inner`.
  static Error Wrap(const Error& inner, std::string message) {
    return Error(std::make_shared<const Rep>(Rep{std::move(message), inner.rep_}));
  }

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return rep_ != nullptr; }  // true when failed

  // The full text; empty for success.
  const std::string& message() const {
    static const std::string kEmpty;
    return rep_ ? rep_->message : kEmpty;
  }

  // True when this error or any error it wraps is `target` itself.
  bool Is(const Error& target) const {
    if (!target.rep_) return !rep_;
    for (const Rep* r = rep_.get(); r; r = r->inner.get())
      if (r == target.rep_.get()) return true;
    return false;
  }

  // The wrapped error, or success when there is none.
  Error Unwrap() const { return rep_ ? Error(rep_->inner) : Error(); }

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> inner;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

  std::shared_ptr<const Rep> rep_;
};

// Errorf("unknown network {}", x): a new error from a fmt format string.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// Wrapf(err, "get block header {}", hex): "<prefix>: <inner message>",
// keeping `inner` recognisable through Is().
template <typename... Args>
Error Wrapf(const Error& inner, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(inner, fmt::format(f, std::forward<Args>(args)...) + ": " + inner.message());
}

}  // namespace qvan::util

// An Error formats as its message (like %v / %w).
template <>
struct fmt::formatter<qvan::util::Error> : fmt::formatter<std::string_view> {
  auto format(const qvan::util::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
