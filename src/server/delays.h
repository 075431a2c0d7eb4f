// The server's own waits: the TCP serving pass, the door's request deadline and the
// controller connection's send timeout. Fixed in the shipped module; only the test-only
// extension shortens them, through the private table exported in a capsule.
#pragma once

#include <chrono>
#include <cstddef>

#include "py/python.h"
#include "server/io/serving_loop.h"
#include "server/ws/door_loop.h"

namespace velto::server {

struct Delays {
  /// The pause before each pass of a TCP serving thread.
  std::chrono::nanoseconds serving_pause;
  /// The time a connection at the door has for its request head and the answer to it.
  std::chrono::nanoseconds request_deadline;
  /// A WebSocket controller's connection: no send to it waits longer than this.
  std::chrono::nanoseconds send_timeout;
};

inline constexpr Delays kShippedDelays{io::kServingPause, ws::kRequestDeadline, ws::kSendTimeout};

/// The delays a server made now takes (each server reads them once, when it is made or when
/// its open() starts).
Delays current_delays();

/// The module attribute that holds the table's capsule, and the capsule's name.
inline constexpr const char* kDelaysApiAttribute = "_delays_api";
inline constexpr const char* kDelaysApiCapsuleName = "velto_protocol._delays_api";

/// What the test-only extension may call: read and replace the delays of the servers made
/// from then on. Durations in nanoseconds; `set` refuses (returns -1, changing nothing) any
/// that is not above zero: no pause would spin, no send timeout would wait for ever.
struct DelaysApi {
  std::size_t size;
  void (*get)(long long* serving_pause, long long* request_deadline, long long* send_timeout);
  int (*set)(long long serving_pause, long long request_deadline, long long send_timeout);
};

/// The capsule holding the table (a new reference).
PyObject* new_delays_api_capsule();

}  // namespace velto::server
