// The host protocol: JSON lines on standard input and output. One header for
// users of the whole folder; see the included headers for the contracts.
//   error.h    the Error record, the codes and messages, Errorf, AsError
//   records.h  envelope, request, reply and event records, Payload, decoding
//   reader.h   Reader: input lines to envelopes
//   writer.h   Writer: replies and events to output lines
#pragma once

#include "internal/protocol/error.h"
#include "internal/protocol/reader.h"
#include "internal/protocol/records.h"
#include "internal/protocol/writer.h"
