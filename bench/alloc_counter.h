// Counts the heap allocations of the program it is linked into: the global
// operator new is replaced (in alloc_counter.cc, a translation unit of its
// own so that no caller sees the replacement inlined).
//
// Thread safety: the count is a relaxed atomic; read it from any thread.
#pragma once

#include <cstdint>

namespace ferrylink::bench {

// Every operator new (plain and array) since the program started.
std::uint64_t Allocations();

}  // namespace ferrylink::bench
