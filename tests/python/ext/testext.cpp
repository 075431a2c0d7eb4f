// The test-only extension _velto_testext: probes that tests use beside the real module.
#include "binding_probe.h"
#include "delays_probe.h"
#include "py/entry.h"
#include "sanitizer_probe.h"
#include "value_probe.h"

namespace {

// m_size 0 and no method table: the module keeps no per-module state, and each add_*_probes call
// below adds its functions to the module once it is made.
PyModuleDef testext_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_velto_testext",
    .m_doc = "Test-only probes of velto_protocol's binding layer. Never installed.",
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__velto_testext(void) {
#ifdef PYPY_VERSION
  // On PyPy the thread state and GIL are set up before any other Python call.
  PyEval_InitThreads();
#endif
  // A throw from any add_*_probes step makes run_entry's result the failed import instead of a
  // module.
  return velto::py::run_entry([] {
    velto::py::Ref module = velto::py::check(PyModule_Create(&testext_def));
    velto::testext::add_binding_probes(module.get());
    velto::testext::add_value_probes(module.get());
    velto::testext::add_sanitizer_probes(module.get());
    // This step imports velto_protocol's capsule, so this import fails when the real module cannot
    // be imported or exports another table size.
    velto::testext::add_delays_probes(module.get());
    return module;
  });
}
