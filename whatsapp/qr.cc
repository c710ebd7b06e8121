#include "whatsapp/qr.h"

namespace ferrylink::whatsapp {

bool QRItem::IsFinal() const { return PairingEnds(kind); }

std::optional<QRItem> QRChannel::Next() {
  base::MutexLock lock(mu_);
  while (items_.empty() && !closed_) cv_.Wait(mu_);
  if (items_.empty()) return std::nullopt;
  QRItem item = std::move(items_.front());
  items_.pop_front();
  return item;
}

void QRChannel::Push(QRItem item) {
  base::MutexLock lock(mu_);
  if (closed_) return;
  closed_ = item.IsFinal();
  // Only the newest code can still be scanned: an older one not shown yet
  // goes (there is at most one).
  if (item.kind == kQRCode) std::erase_if(items_, [](const QRItem& i) { return i.kind == kQRCode; });
  items_.push_back(std::move(item));
  cv_.NotifyAll();
}

void QRChannel::Close() {
  base::MutexLock lock(mu_);
  closed_ = true;
  cv_.NotifyAll();
}

}  // namespace ferrylink::whatsapp
