// The queue of pairing items a client hands out while an unpaired device
// waits to be scanned.
//
// Thread safety: one thread (the client) pushes and closes, any thread
// takes; all methods may be called concurrently.
#pragma once

#include <deque>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/time.h"
#include "whatsapp/pairing_kinds.h"

namespace ferrylink::whatsapp {

struct QRItem {
  std::string kind;          // one of the kQR* kinds (whatsapp/pairing_kinds.h)
  std::string code;          // "code": the text to show as a QR code (a secret: never log it)
  base::Duration timeout{};  // "code": how long the code stays valid
  base::Error error;         // "error": why pairing failed; empty when the service gave no reason

  // Whether this item ends pairing: all kinds but "code" and the passkey ones.
  bool IsFinal() const;
};

class QRChannel {
 public:
  // Blocks until an item is there (returned in order) or the channel is
  // closed and drained (nullopt).
  std::optional<QRItem> Next();

  // Adds an item; ignored once closed. A final item closes the channel after it.
  void Push(QRItem item);
  // Ends the channel; readers get the items already pushed, then nullopt.
  void Close();

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<QRItem> items_ FL_GUARDED_BY(mu_);
  bool closed_ FL_GUARDED_BY(mu_) = false;
};

}  // namespace ferrylink::whatsapp
