// Writes replies and events to the host, one compact JSON envelope per line:
// {"v":1,"type":...,"id":...,"payload":...} and a line feed, "id" left out
// when empty. The payload is encoded with HTML-safe escaping; the envelope's
// own members ("type", "id") are not.
//
// Thread safety: any number of threads may call Send at once (request
// workers, the network's event threads, the serve command). Each envelope
// reaches the output in one Write under the writer's lock, so lines never
// interleave; payloads are encoded before the lock is taken.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/thread_annotations.h"
#include "internal/protocol/records.h"

namespace ferrylink::protocol {

class Writer {
 public:
  // Does not own `out`, which must outlive the Writer.
  explicit Writer(base::Writer& out) : out_(&out) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Writes one envelope. When the payload cannot be encoded, writes nothing
  // and returns "marshal <type> payload: <cause>"; otherwise returns the
  // output's write error, if any. Never retries.
  base::Error Send(std::string_view type, std::string_view id, const Payload& payload) FL_EXCLUDES(mu_);

  // As Send, but `current` is asked under the writer's lock, just before
  // the write; when it returns false nothing is written and the result is
  // ErrStale(). So a reply written this way comes before every line whose
  // writer changed what `current` tests first. `current` must not block or
  // take a lock that is held around a Send.
  base::Error SendIfCurrent(std::string_view type, std::string_view id, const Payload& payload,
                            const std::function<bool()>& current) FL_EXCLUDES(mu_);

 private:
  // The line for `payload`, with its line feed.
  static base::Result<std::string> line(std::string_view type, std::string_view id, const Payload& payload);

  // Held for the one Write of each line.
  base::Mutex mu_;
  base::Writer* const out_ FL_PT_GUARDED_BY(mu_);
};

// SendIfCurrent found the payload out of date and wrote nothing: "stale reply".
const base::Error& ErrStale();

// A Writer over `out` (not owned).
inline std::unique_ptr<Writer> NewWriter(base::Writer& out) { return std::make_unique<Writer>(out); }

}  // namespace ferrylink::protocol
