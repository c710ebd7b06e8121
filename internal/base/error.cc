#include "internal/base/error.h"

namespace ferrylink::base {

struct Error::Node {
  std::string message;
  std::string code;
  std::string detail;
  std::shared_ptr<const Node> cause;
};

namespace {
const std::string kEmpty;
}

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), {}, {}, nullptr}));
}

Error Error::Sentinel(std::string message) { return New(std::move(message)); }

Error Error::Coded(std::string code, std::string message) {
  std::string text = code + ": " + message;
  return Error(std::make_shared<const Node>(Node{std::move(text), std::move(code), std::move(message), nullptr}));
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  if (!cause) return Error();
  std::string text;
  text.reserve(context.size() + 2 + cause.message().size());
  text.append(context).append(": ").append(cause.message());
  return Error(std::make_shared<const Node>(Node{std::move(text), {}, {}, cause.node_}));
}

const std::string& Error::message() const { return node_ ? node_->message : kEmpty; }

const std::string& Error::code() const { return node_ ? node_->code : kEmpty; }

const std::string& Error::detail() const { return node_ ? node_->detail : kEmpty; }

bool Is(const Error& err, const Error& target) {
  if (!target.node_) return !err.node_;
  for (const Error::Node* n = err.node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

Error FindCoded(const Error& err) {
  for (auto n = err.node_; n != nullptr; n = n->cause) {
    if (!n->code.empty()) return Error(n);
  }
  return Error();
}

// The sentinels are never destroyed: threads that outlive main (the serve
// loop's stdin reader, the deadline timer) may still reach them while the
// process exits.
const Error& Canceled() {
  static const Error& e = *new Error(Error::Sentinel("context canceled"));
  return e;
}

const Error& DeadlineExceeded() {
  static const Error& e = *new Error(Error::Sentinel("context deadline exceeded"));
  return e;
}

const Error& EndOfInput() {
  static const Error& e = *new Error(Error::Sentinel("EOF"));
  return e;
}

}  // namespace ferrylink::base
