// Test-only probe of the servers' own waits: read and shorten them.
#pragma once

#include "py/python.h"

namespace velto::testext {

/// Adds delays() and set_delays() to the test-only module (throws on failure).
void add_delays_probes(PyObject* module);

}  // namespace velto::testext
