// Test-only probe of the servers' own waits, through the table velto_protocol exports in a
// capsule: a test suite serves with a short TCP pass and short door deadlines, and the
// shipped module keeps its own. Built into _velto_testext, never installed.
#include "delays_probe.h"

#include <cmath>
#include <string>

#include "py/args.h"
#include "py/entry.h"
#include "server/delays.h"

namespace velto::testext {

using py::Ref;
using server::DelaysApi;

namespace {

const DelaysApi* g_api = nullptr;

constexpr py::Params<3> kSetDelaysParams{"set_delays()",
                                         {"serving_pause", "request_deadline", "send_timeout"}};
constexpr py::Params<0> kDelaysParams{"delays()", {}};

Ref seconds_tuple(long long a, long long b, long long c) {
  return py::check(Py_BuildValue("(ddd)", static_cast<double>(a) / 1e9,
                                 static_cast<double>(b) / 1e9, static_cast<double>(c) / 1e9));
}

long long nanoseconds_of(PyObject* obj, const char* name) {
  auto seconds = py::to_timeout(obj, name);
  if (!seconds || !(*seconds > 0) || *seconds > 3600) {
    py::throw_error(PyExc_ValueError, std::string(name) + " must be above 0 and at most 3600 s");
  }
  return std::llround(*seconds * 1e9);
}

// delays(): (serving_pause, request_deadline, send_timeout) in seconds, as servers made now
// take them.
PyObject* delays(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::run_entry([&] {
    py::match(kDelaysParams, args, nargs, kwnames);
    long long pause = 0, deadline = 0, timeout = 0;
    g_api->get(&pause, &deadline, &timeout);
    return seconds_tuple(pause, deadline, timeout);
  });
}

// set_delays(serving_pause, request_deadline, send_timeout): the waits of the servers made
// from now on, in seconds; returns the ones they replace.
PyObject* set_delays(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::run_entry([&] {
    auto a = py::match(kSetDelaysParams, args, nargs, kwnames);
    const long long pause = nanoseconds_of(a[0], "serving_pause");
    const long long deadline = nanoseconds_of(a[1], "request_deadline");
    const long long timeout = nanoseconds_of(a[2], "send_timeout");
    long long old_pause = 0, old_deadline = 0, old_timeout = 0;
    g_api->get(&old_pause, &old_deadline, &old_timeout);
    if (g_api->set(pause, deadline, timeout) != 0) {
      py::throw_error(PyExc_ValueError, "the module refused these delays");
    }
    return seconds_tuple(old_pause, old_deadline, old_timeout);
  });
}

PyMethodDef delays_methods[] = {
    {"delays", py::as_pycfunction<delays>(), METH_FASTCALL | METH_KEYWORDS,
     py::function_doc<kDelaysParams>},
    {"set_delays", py::as_pycfunction<set_delays>(), METH_FASTCALL | METH_KEYWORDS,
     py::function_doc<kSetDelaysParams>},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void add_delays_probes(PyObject* module) {
  if (g_api == nullptr) {
    auto* api = static_cast<const DelaysApi*>(PyCapsule_Import(server::kDelaysApiCapsuleName, 0));
    if (api == nullptr) py::throw_pending();
    if (api->size != sizeof(DelaysApi)) {
      py::throw_error(PyExc_ImportError, std::string(server::kDelaysApiCapsuleName) +
                                             " is not the interface this extension was built for");
    }
    g_api = api;
  }
  if (PyModule_AddFunctions(module, delays_methods) != 0) py::throw_pending();
}

}  // namespace velto::testext
