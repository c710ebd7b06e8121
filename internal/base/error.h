// Error values shared by every layer: one cheap-to-copy type, empty on
// success, carrying a message and optionally a wrapped cause, a sentinel
// identity or a protocol code. Errors are returned, never thrown.
//
// Thread safety: an Error is an immutable shared node; copies may be used
// from any thread.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace ferrylink::base {

class Error {
 public:
  // The empty error: success.
  Error() = default;

  // A plain error whose text is `message`.
  static Error New(std::string message);

  // A sentinel: compared by identity with Is(). Create each sentinel once
  // (a function-local static) and hand out copies.
  static Error Sentinel(std::string message);

  // An error with a protocol code. Its text is "code: message".
  static Error Coded(std::string code, std::string message);

  // "context: <cause text>", keeping `cause` reachable for Is() and AsCoded().
  // Wrapping an empty cause gives an empty error.
  static Error Wrap(std::string_view context, const Error& cause);

  // True when this holds a failure.
  bool failed() const { return node_ != nullptr; }
  explicit operator bool() const { return failed(); }
  bool ok() const { return node_ == nullptr; }

  // The full text, with the causes' texts included; "" for success.
  const std::string& message() const;

  // Protocol code and message when this node carries one ("" otherwise).
  const std::string& code() const;
  const std::string& detail() const;

  // True when `target` (compared by identity) is this error or any of its
  // causes. Is(x, Error()) is true only for an empty x.
  friend bool Is(const Error& err, const Error& target);

  // The first node in the chain that carries a protocol code, or the empty
  // error when there is none.
  friend Error FindCoded(const Error& err);

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

bool Is(const Error& err, const Error& target);
Error FindCoded(const Error& err);

// Shorthand for a failed operation with a value on success.
template <class T>
using Result = std::expected<T, Error>;

// std::unexpected of an error, for `return Fail(err);` in Result functions.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// Sentinels of the base layer.
const Error& Canceled();          // "context canceled"
const Error& DeadlineExceeded();  // "context deadline exceeded"
const Error& EndOfInput();        // "EOF"

}  // namespace ferrylink::base
