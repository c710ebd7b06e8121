// A receiver of the adapter's reports that ignores them all, to derive from
// where a program cares about one or two kinds (the benchmark and the fuzz
// target keep only the history batches). Header-only; its users link
// ferrylink_core.
#pragma once

#include <string_view>

#include "internal/core/service.h"

namespace ferrylink::testing {

class NullUpdates : public core::Updates {
 public:
  base::Error OnChatCleared(std::string_view, base::Instant) override { return {}; }
  base::Error OnChatDeleted(std::string_view, base::Instant) override { return {}; }
  base::Error OnChatRenamed(std::string_view, std::string_view) override { return {}; }
  base::Error OnChatUpdate(const model::ChatUpdate&) override { return {}; }
  void OnConnected() override {}
  void OnDisconnected() override {}
  void OnFatal(std::string_view, std::string_view) override {}
  base::Error OnHistorySync(const model::HistoryBatch&) override { return {}; }
  void OnLoggedOut(std::string_view) override {}
  base::Error OnMessage(const model::ChatUpdate&, const model::Message&) override { return {}; }
  base::Error OnMessageDeleted(std::string_view, std::string_view) override { return {}; }
  base::Error OnMessageEdited(std::string_view, std::string_view, std::string_view) override { return {}; }
  void OnPaired() override {}
  void OnPairingFailed(std::string_view) override {}
  void OnQR(std::string_view, base::Duration) override {}
  void OnWriteFailed(const base::Error&) override {}
};

}  // namespace ferrylink::testing
