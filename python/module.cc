#include "python/module.h"

#include <fmt/format.h>

#include "core/base/logging.h"
#include "python/harbor_engine.h"
#include "python/load_state.h"
#include "python/rpc_client.h"
#include "python/transfer.h"
#include "transfer/verbs.h"

namespace kvharbor::python {

namespace {

// Makes an exception class for its cell; a failure is fatal.
Ref make_exception(const char* qualified_name, PyObject* base) {
  if (base == nullptr) return Ref();  // the base's own failure is already set
  Ref cls = Ref::steal(PyErr_NewException(qualified_name, base, nullptr));
  if (!cls) {
    raise_fatal({fmt::format("Failed to initialize new exception type.: {}", take_error_text())});
  }
  return cls;
}

}  // namespace

PyObject* kv_harbor_error() {
  static ObjectCell cell;
  return cell.get_or_make([] { return make_exception("kvharbor.KvHarborError", PyExc_Exception); });
}

PyObject* kv_harbor_service_error() {
  static ObjectCell cell;
  return cell.get_or_make(
      [] { return make_exception("kvharbor.KvHarborServiceError", kv_harbor_error()); });
}

PyObject* kv_harbor_business_error() {
  static ObjectCell cell;
  return cell.get_or_make(
      [] { return make_exception("kvharbor.KvHarborBusinessError", kv_harbor_error()); });
}

PendingError new_service_error(std::string message) {
  return PendingError(&kv_harbor_service_error, std::move(message));
}

PendingError new_business_error(std::string message) {
  return PendingError(&kv_harbor_business_error, std::move(message));
}

namespace {

// The module's attributes in the order they are added. Each class joins at
// its place as it is built.
struct Attribute {
  const char* name;
  PyObject* (*object)();  // borrowed, or null with an error set
};
constexpr Attribute kAttributes[] = {
    {"HarborEngine", &harbor_engine_type},
    {"EngineRpcClient", &rpc_client_type},
    {"PyLoadState", &load_state_type},
    {"TransferEngine", &transfer_engine_type},
    {"KvHarborError", &kv_harbor_error},
    {"KvHarborServiceError", &kv_harbor_service_error},
    {"KvHarborBusinessError", &kv_harbor_business_error},
};

bool add_attribute(PyObject* module, const char* name, PyObject* object) {
  PyObject* dict = PyModule_GetDict(module);              // borrowed
  PyObject* all = PyDict_GetItemString(dict, "__all__");  // borrowed
  Ref created;
  if (all == nullptr) {
    created = Ref::steal(PyList_New(0));
    if (!created || PyDict_SetItemString(dict, "__all__", created.get()) != 0) {
      raise_fatal({fmt::format("could not create __all__: {}", take_error_text())});
      return false;
    }
    all = created.get();
  }
  Ref text = Ref::steal(PyUnicode_FromString(name));
  if (!text || !PyList_Check(all) || PyList_Append(all, text.get()) != 0) {
    raise_fatal({fmt::format("could not add {} to __all__", name)});
    return false;
  }
  return PyModule_AddObjectRef(module, name, object) == 0;
}

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "kvharbor",
    "Python extension module of kvharbor, the KV-cache offload engine for LLM inference.\n"
    "The module is named \"kvharbor\" and is imported as `from kvharbor import HarborEngine`.",
    // Single-phase, no per-module state: everything lives in process-wide
    // cells. A size of 0 (not -1) makes CPython call PyInit_kvharbor again
    // when another interpreter imports the module, which is where that
    // import is refused, instead of handing it a copy of this one's dict.
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The interpreter that imported the module first; -1 before that.
std::atomic<std::int64_t> g_interpreter{-1};

}  // namespace

bool init_module(PyObject* module) {
  if (auto ok = kvharbor_core::logging::init_stderr(kvharbor_core::logging::kDefaultFilter); !ok) {
    raise_fatal(ok.error());
    return false;
  }
  // libibverbs is bound at import; without it the import still works and
  // initialising a TransferEngine fails to list devices.
  (void)kvharbor_transfer::verbs::Library::instance();
  for (const Attribute& attribute : kAttributes) {
    PyObject* object = attribute.object();
    if (object == nullptr || !add_attribute(module, attribute.name, object)) return false;
  }
  return true;
}

}  // namespace kvharbor::python

PyMODINIT_FUNC PyInit_kvharbor(void) {
  using namespace kvharbor::python;
  return detail::guard_exceptions([]() -> PyObject* {
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    std::int64_t first = -1;
    if (!g_interpreter.compare_exchange_strong(first, id) && first != id) {
      return raise(PyExc_ImportError,
                   "kvharbor cannot be initialized in more than one interpreter per process");
    }
    static ObjectCell module_cell;
    PyObject* module = module_cell.get_or_make([] {
      Ref module = Ref::steal(PyModule_Create(&g_module_def));
      if (module && !init_module(module.get())) return Ref();
      return module;
    });
    return Py_XNewRef(module);
  });
}
