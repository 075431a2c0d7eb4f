// The server's own waits, and the private table through which the test-only extension
// shortens them.
#include "server/delays.h"

#include <atomic>

namespace velto::server {

namespace {

using std::chrono::nanoseconds;

// Read by any thread that makes a server or opens one; written only through the table.
std::atomic<long long> g_serving_pause{nanoseconds(kShippedDelays.serving_pause).count()};
std::atomic<long long> g_request_deadline{nanoseconds(kShippedDelays.request_deadline).count()};
std::atomic<long long> g_send_timeout{nanoseconds(kShippedDelays.send_timeout).count()};

void api_get(long long* serving_pause, long long* request_deadline, long long* send_timeout) {
  *serving_pause = g_serving_pause.load();
  *request_deadline = g_request_deadline.load();
  *send_timeout = g_send_timeout.load();
}

int api_set(long long serving_pause, long long request_deadline, long long send_timeout) {
  if (serving_pause <= 0 || request_deadline <= 0 || send_timeout <= 0) return -1;
  g_serving_pause.store(serving_pause);
  g_request_deadline.store(request_deadline);
  g_send_timeout.store(send_timeout);
  return 0;
}

// Static storage: the capsule points into it for the life of the process.
constexpr DelaysApi kDelaysApi{sizeof(DelaysApi), api_get, api_set};

}  // namespace

Delays current_delays() {
  return {nanoseconds(g_serving_pause.load()), nanoseconds(g_request_deadline.load()),
          nanoseconds(g_send_timeout.load())};
}

PyObject* new_delays_api_capsule() {
  return PyCapsule_New(const_cast<DelaysApi*>(&kDelaysApi), kDelaysApiCapsuleName, nullptr);
}

}  // namespace velto::server
