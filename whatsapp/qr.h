// The queue of pairing items a client hands out while an unpaired device
// waits to be scanned.
//
// Thread safety: one thread (the client) pushes and closes, any thread
// takes; all methods may be called concurrently.
//
// Bound: the channel holds at most one code, the newest: a code replaces
// one that was not taken yet, so a service that sends codes faster than
// they are shown cannot make the channel grow. The other items (passkey
// items and the one final item) keep their order; there are few of them
// because the final one closes the channel. The client skips references
// longer than kMaxPairRefSize before they get here.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/time.h"
#include "whatsapp/pairing_kinds.h"

namespace ferrylink::whatsapp {

// The longest pairing reference the client accepts from the service. A real
// one is well under 200 bytes; a longer one is skipped (and logged), so that
// neither the channel nor the QR drawing takes what a service sends.
inline constexpr std::size_t kMaxPairRefSize = 1024;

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
  // Blocks until an item is there (returned in order, codes that were
  // replaced left out) or the channel is closed and drained (nullopt).
  std::optional<QRItem> Next();

  // Adds an item; ignored once closed. A code drops the code that is still
  // waiting, if any. A final item closes the channel after it.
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
