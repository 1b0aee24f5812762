// Probe module A: publishes a function and a variable, and a class with a dispatching method.
#include "probe_base.h"

#include <cstring>
#include <iterator>

#include "pyrt/pyrt.h"

namespace {

long COUNTER = 0;

double twice(double x) { return 2 * x; }

// Declared ahead because m_scale below needs BaseType's address before the type is defined further
// down.
extern PyTypeObject BaseType;
PyObject* base_scale_py(PyObject* self, PyObject* arg);
// Ties the Python-visible name scale on BaseType to base_scale_py as the native default;
// base_scale asks it whether an object's class supplies its own scale.
pyrt::Overridable m_scale{"scale", &BaseType, base_scale_py};

// Slot 0 of the method table: with skip_dispatch 0 it first lets m_scale run a Python-level scale
// and falls back to factor * x only when none is found, returning -1 with an exception set on
// failure.
double base_scale(ProbeBase* self, double x, int skip_dispatch) {
  if (!skip_dispatch) {
    pyrt::Ref arg = pyrt::Ref::steal(PyFloat_FromDouble(x));
    if (!arg) return -1;
    pyrt::Ref res;
    // Whatever the override returns must be a float; it is then read back through to_double.
    const pyrt::Expect a_float{.type = &PyFloat_Type, .name = "double", .cannot_convert = true};
    // found is negative on error, positive when an override ran and left its result in res, and
    // zero when the native formula should run.
    int found = m_scale.call(reinterpret_cast<PyObject*>(self), {arg.get()}, a_float, &res);
    if (found < 0) return -1;
    double v;
    if (found > 0) return pyrt::to_double(res.get(), &v) ? v : -1;
  }
  // Example: factor 2.5 and x 4 give 10.
  return self->factor * x;
}

// The one table every Base instance points at; exec_module also registers its address for the type
// so other modules can read it.
const ProbeBaseMethods base_methods{base_scale};

// Python's Base.scale passes skip_dispatch 1, so the native formula runs directly instead of
// asking m_scale again.
PyObject* base_scale_py(PyObject* self, PyObject* arg) {
  double x;
  if (!pyrt::to_double(arg, &x)) return nullptr;
  double r = base_scale(reinterpret_cast<ProbeBase*>(self), x, 1);
  // A genuine result of -1, such as factor 1 with x -1, is told apart from a failure only by
  // whether an exception is pending.
  if (r == -1 && PyErr_Occurred()) return nullptr;
  return PyFloat_FromDouble(r);
}

// factor is the only parameter and may be omitted, in which case it stays 1.0; Base() then
// scale(3) gives 3.0, while Base(2) then scale(3) gives 6.0.
int base_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"factor", nullptr};
  pyrt::Params<1> out;
  if (pyrt::parse_args({"Base", names, 1, 0}, args, kwargs, out) < 0) return -1;
  auto* b = reinterpret_cast<ProbeBase*>(self);
  b->factor = 1.0;
  if (out[0] && !pyrt::to_double(out[0], &b->factor)) return -1;
  return 0;
}

// Installs the table right after allocation and before any __init__, so an instance dispatches
// through base_methods even if __init__ never ran; a subclass constructor can overwrite vtab after
// calling this.
PyObject* base_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* o = type->tp_alloc(type, 0);
  if (o) reinterpret_cast<ProbeBase*>(o)->vtab = &base_methods;
  return o;
}

PyMethodDef base_py_methods[] = {{"scale", base_scale_py, METH_O, "scale(self, double x) -> double"},
                                 {nullptr, nullptr, 0, nullptr}};

// Built once during static initialization from pyrt's template; Py_TPFLAGS_BASETYPE lets Python
// code and other native modules subclass it.
PyTypeObject BaseType = [] {
  PyTypeObject t = pyrt::static_type("_pyrt_probe_a.Base", sizeof(ProbeBase), Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE);
  t.tp_new = base_new;
  t.tp_init = base_init;
  t.tp_methods = base_py_methods;
  return t;
}();

// Natively calls slot 0 of an object's table, as another module would.
PyObject* call_scale(PyObject*, PyObject* args) {
  PyObject* obj;
  double x;
  if (!PyArg_ParseTuple(args, "Od", &obj, &x)) return nullptr;
  // Passing false refuses None, so vtab below is read only from an object that passed the type
  // check.
  if (!pyrt::check_arg_type(obj, &BaseType, "obj", false)) return nullptr;
  auto* b = reinterpret_cast<ProbeBase*>(obj);
  // Dispatch is on, so a Python subclass that overrides scale has its method called from here.
  double r = b->vtab->scale(b, x, 0);
  if (r == -1 && PyErr_Occurred()) return nullptr;
  return PyFloat_FromDouble(r);
}

PyObject* set_counter(PyObject*, PyObject* arg) {
  // Writes the storage that exec_module publishes as both COUNTER and PRIVATE_COUNTER, so anything
  // bound to either name sees the new value.
  if (!pyrt::to_int(arg, &COUNTER)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* check_version(PyObject*, PyObject* args) {
  int major, minor;
  if (!PyArg_ParseTuple(args, "ii", &major, &minor)) return nullptr;
  // Checks the caller's major and minor numbers for this module; a negative return leaves the
  // exception pending.
  if (pyrt::check_version("_pyrt_probe_a", major, minor) < 0) return nullptr;
  Py_RETURN_NONE;
}

// demo(a, b=None, *, key, c=None, **extra) -> (a, b, key, c, extra)
PyObject* parse_demo(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"a", "b", "key", "c", nullptr};
  static const char* const kwonly[] = {"key", nullptr};
  pyrt::Params<4> out;
  pyrt::Ref extra;
  // Keywords beyond the four named ones go into extra, which stays null when there are none.
  if (pyrt::parse_fastcall({"demo", names, 2, 1, kwonly}, args, nargs, kwnames, out, &extra) < 0) return nullptr;
  // Keeps the last element a dict, so demo(1, key=2) gives (1, None, 2, None, {}).
  if (!extra) extra = pyrt::Ref::steal(PyDict_New());
  if (!extra) return nullptr;
  // Parameters that were not passed are null in out and become None for the tuple.
  for (auto& o : out.value)
    if (!o) o = pyrt::none();
  return Py_BuildValue("(OOOOO)", out[0], out[1], out[2], out[3], extra.get());
}

// Reads a Python int into T through to_int and returns it as an int. Signed types go through long
// long and unsigned ones through unsigned long long, so the full unsigned 64-bit range comes back
// intact.
template <class T>
PyObject* convert(PyObject*, PyObject* arg) {
  T v;
  if (!pyrt::to_int(arg, &v)) return nullptr;
  if constexpr (std::is_signed_v<T>)
    return PyLong_FromLongLong(v);
  else
    return PyLong_FromUnsignedLongLong(v);
}

PyObject* expect_base(PyObject*, PyObject* args) {
  PyObject* obj;
  int none_ok;
  if (!PyArg_ParseTuple(args, "Op", &obj, &none_ok)) return nullptr;
  // none_ok is the truth value of the second argument and decides whether None passes the check.
  if (!pyrt::check_arg_type(obj, &BaseType, "obj", none_ok)) return nullptr;
  Py_RETURN_TRUE;
}

// guarded(first, second): with `first` pending (None: nothing), a guard sets it aside while `second`
// is raised inside; returns whether nothing was pending inside the guard, or raises what the guard
// put back.
PyObject* guarded(PyObject*, PyObject* args) {
  PyObject *first, *second;
  if (!PyArg_ParseTuple(args, "OO", &first, &second)) return nullptr;
  // Raises first as an instance of its own class, so it is already pending when the guard is
  // built.
  if (first != Py_None) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(first)), first);
  bool clear_inside;
  {
    pyrt::ErrorGuard guard;
    // True only when nothing was pending inside the guard's scope.
    clear_inside = !PyErr_Occurred();
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(second)), second);
  }
  // Any error still pending after the guard's scope ends is raised to the caller.
  if (PyErr_Occurred()) return nullptr;
  return PyBool_FromLong(clear_inside);
}

// memo_text(bytes, buffer=0): the memo's str for the text written into one of a few fixed
// buffers, so that calls with one buffer ask the memo about the same address; memo_pair(buffer):
// the pair of slots that buffer's address picks; memo_decoded(): the texts the memo decoded.
char memo_buffers[16][32];
// Its state lasts across calls, so repeated calls with one buffer query the same memo.
pyrt::TextMemo<4> memo;
// Valid buffer indexes run from 0 to 15; any other index raises IndexError.
bool memo_buffer_arg(Py_ssize_t i) {
  if (i >= 0 && i < static_cast<Py_ssize_t>(std::size(memo_buffers))) return true;
  PyErr_Format(PyExc_IndexError, "no buffer %zd", i);
  return false;
}
PyObject* memo_text(PyObject*, PyObject* args) {
  PyObject* text;
  char* bytes;
  Py_ssize_t n, i = 0;
  if (!PyArg_ParseTuple(args, "O!|n", &PyBytes_Type, &text, &i) || !memo_buffer_arg(i) ||
      PyBytes_AsStringAndSize(text, &bytes, &n) < 0)
    return nullptr;
  // At most 31 bytes fit, because the copy also takes the NUL that a bytes object keeps after its
  // data: 31 bytes copy 32, and 32 bytes are refused.
  if (n >= static_cast<Py_ssize_t>(sizeof memo_buffers[i])) return PyErr_Format(PyExc_ValueError, "too long");
  std::memcpy(memo_buffers[i], bytes, static_cast<size_t>(n) + 1);
  // Reusing one buffer keeps its address fixed while its contents change; release hands the new
  // reference to Python.
  return memo.get(memo_buffers[i]).release();
}
PyObject* memo_pair(PyObject*, PyObject* arg) {
  const Py_ssize_t i = PyLong_AsSsize_t(arg);
  if ((i == -1 && PyErr_Occurred()) || !memo_buffer_arg(i)) return nullptr;
  // Computed from the address alone through a static function, so it reads no memo state.
  return PyLong_FromSize_t(decltype(memo)::pair_of(memo_buffers[i]));
}
PyObject* memo_decoded(PyObject*, PyObject*) { return PyLong_FromUnsignedLongLong(memo.decoded()); }

PyObject* debug_assert(PyObject*, PyObject*) {
  // The condition is false, so the call always takes the failure path; null comes back only when
  // debug_check reports that failure as an error.
  if (!pyrt::debug_check(false, "debug check failed")) return nullptr;
  Py_RETURN_NONE;
}

// demo is wrapped by pyrt::fastcall to use METH_FASTCALL | METH_KEYWORDS; every other entry uses a
// classic calling convention.
PyMethodDef module_methods[] = {{"call_scale", call_scale, METH_VARARGS, nullptr},
                                {"set_counter", set_counter, METH_O, nullptr},
                                {"check_version", check_version, METH_VARARGS, nullptr},
                                {"demo", pyrt::fastcall(parse_demo), METH_FASTCALL | METH_KEYWORDS, nullptr},
                                {"to_uint8", convert<uint8_t>, METH_O, nullptr},
                                {"to_uint32", convert<uint32_t>, METH_O, nullptr},
                                {"to_int8", convert<int8_t>, METH_O, nullptr},
                                {"to_uint64", convert<unsigned long>, METH_O, nullptr},
                                {"to_int64", convert<long>, METH_O, nullptr},
                                {"expect_base", expect_base, METH_VARARGS, nullptr},
                                {"debug_assert", debug_assert, METH_NOARGS, nullptr},
                                {"guarded", guarded, METH_VARARGS, nullptr},
                                {"memo_text", memo_text, METH_VARARGS, nullptr},
                                {"memo_pair", memo_pair, METH_O, nullptr},
                                {"memo_decoded", memo_decoded, METH_NOARGS, nullptr},
                                {nullptr, nullptr, 0, nullptr}};

// A failing step stops module creation with its error pending, and the steps after it do not run.
int exec_module(PyObject* module) {
  // COUNTER and PRIVATE_COUNTER share one address, so a write through either binding reaches both.
  if (pyrt::publish_variable(module, "COUNTER", &COUNTER, kCounterSig) < 0) return -1;
  if (pyrt::publish_private_variable(module, "PRIVATE_COUNTER", &COUNTER, kCounterSig) < 0) return -1;
  if (pyrt::publish_function(module, "twice", &twice, kTwiceSig) < 0) return -1;
  if (pyrt::add_type(module, &BaseType, "Base") < 0) return -1;
  // Registers base_methods as BaseType's table, which an importing module reads back together with
  // the type.
  if (pyrt::set_method_table(&BaseType, &base_methods) < 0) return -1;
  return 0;
}

}  // namespace

// Defines the module's initialization, with module_methods as its functions and exec_module as its
// execution step.
PYRT_DEFINE_MODULE(_pyrt_probe_a, nullptr, module_methods, exec_module);
