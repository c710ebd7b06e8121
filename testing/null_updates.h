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
  void OnChatCleared(std::string_view, base::Instant) override {}
  void OnChatDeleted(std::string_view, base::Instant) override {}
  void OnChatRenamed(std::string_view, std::string_view) override {}
  void OnChatUpdate(const model::ChatUpdate&) override {}
  void OnConnected() override {}
  void OnDisconnected() override {}
  void OnFatal(std::string_view, std::string_view) override {}
  void OnHistorySync(const model::HistoryBatch&) override {}
  void OnLoggedOut(std::string_view) override {}
  void OnMessage(const model::ChatUpdate&, const model::Message&) override {}
  void OnMessageDeleted(std::string_view, std::string_view) override {}
  void OnMessageEdited(std::string_view, std::string_view, std::string_view) override {}
  void OnPaired() override {}
  void OnPairingFailed(std::string_view) override {}
  void OnQR(std::string_view, base::Duration) override {}
};

}  // namespace ferrylink::testing
