// Probe module B: binds A's entries, imports A's class with its table and extends it in a subclass.
#include "probe_base.h"
#include "pyrt/pyrt.h"

namespace {

long* counter = nullptr;            // address of A's COUNTER
double (*twice)(double) = nullptr;  // A's function
const ProbeBaseMethods* base_table = nullptr;
PyTypeObject* base_type = nullptr;

struct DerivedMethods {
  ProbeBaseMethods base;  // the base table comes first, in the same order
  double (*offset)(ProbeBase* self, double x);
};

DerivedMethods derived_methods;

double derived_scale(ProbeBase* self, double x, int skip_dispatch) {
  // Extends the base's slot: scale, then add one.
  double r = base_table->scale(self, x, skip_dispatch);
  if (r == -1 && PyErr_Occurred()) return -1;
  return r + 1;
}
double derived_offset(ProbeBase* self, double x) { return x + self->factor; }

PyTypeObject DerivedType = [] {
  PyTypeObject t =
      pyrt::static_type("_pyrt_probe_b.Derived", sizeof(ProbeBase), Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE);
  return t;
}();

PyObject* derived_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* o = base_type->tp_new(type, args, kwargs);
  if (o) reinterpret_cast<ProbeBase*>(o)->vtab = &derived_methods.base;
  return o;
}

PyObject* read_counter(PyObject*, PyObject*) { return PyLong_FromLong(*counter); }

PyObject* call_twice(PyObject*, PyObject* arg) {
  double x;
  if (!pyrt::to_double(arg, &x)) return nullptr;
  return PyFloat_FromDouble(twice(x));
}

// Calls slots through the table read from an object's class.
PyObject* table_calls(PyObject*, PyObject* args) {
  PyObject* obj;
  double x;
  if (!PyArg_ParseTuple(args, "Od", &obj, &x)) return nullptr;
  if (!pyrt::check_arg_type(obj, &DerivedType, "obj", false)) return nullptr;
  auto* table = pyrt::method_table_of<DerivedMethods>(obj);
  if (!table) return nullptr;
  auto* b = reinterpret_cast<ProbeBase*>(obj);
  double s = table->base.scale(b, x, 0);
  if (s == -1 && PyErr_Occurred()) return nullptr;
  return Py_BuildValue("(dd)", s, table->offset(b, x));
}

PyObject* bind_missing(PyObject*, PyObject*) {
  long* p;
  if (pyrt::bind_variable("_pyrt_probe_a", "MISSING", &p, kCounterSig) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* bind_wrong(PyObject*, PyObject*) {
  int* p;
  if (pyrt::bind_variable("_pyrt_probe_a", "COUNTER", &p, "int") < 0) return nullptr;
  Py_RETURN_NONE;
}

// bind_private(name, signature): binds A's private variable `name` now and reads it as a long.
PyObject* bind_private(PyObject*, PyObject* args) {
  const char *name, *signature;
  if (!PyArg_ParseTuple(args, "ss", &name, &signature)) return nullptr;
  long* p;
  if (pyrt::bind_private_variable("_pyrt_probe_a", name, &p, signature) < 0) return nullptr;
  return PyLong_FromLong(*p);
}

PyObject* import_base_sized(PyObject*, PyObject* arg) {
  Py_ssize_t delta = PyLong_AsSsize_t(arg);
  if (delta == -1 && PyErr_Occurred()) return nullptr;
  return pyrt::import_type("_pyrt_probe_a", "Base", sizeof(ProbeBase) + delta).release_object();
}

// The reference counts of `obj` after each step of a TypedRef's life, relative to the start:
// borrow, copy, move, a cast to its type's pointer and back, reset, then the end of the scope.
PyObject* ref_steps(PyObject*, PyObject* obj) {
  Py_ssize_t start = Py_REFCNT(obj);
  Py_ssize_t seen[6];
  {
    pyrt::Ref held = pyrt::Ref::borrow(obj);
    seen[0] = Py_REFCNT(obj) - start;
    pyrt::Ref copy = held;
    seen[1] = Py_REFCNT(obj) - start;
    pyrt::Ref moved = std::move(copy);
    seen[2] = Py_REFCNT(obj) - start;
    pyrt::TypedRef<PyVarObject> typed = std::move(moved).cast<PyVarObject>();
    pyrt::Ref back = std::move(typed).cast<PyObject>();
    seen[3] = Py_REFCNT(obj) - start + (back.get() == obj ? 0 : 100);
    back.reset();
    seen[4] = Py_REFCNT(obj) - start;
  }
  seen[5] = Py_REFCNT(obj) - start;
  return Py_BuildValue("(nnnnnn)", seen[0], seen[1], seen[2], seen[3], seen[4], seen[5]);
}

PyMethodDef module_methods[] = {{"read_counter", read_counter, METH_NOARGS, nullptr},
                                {"call_twice", call_twice, METH_O, nullptr},
                                {"table_calls", table_calls, METH_VARARGS, nullptr},
                                {"bind_missing", bind_missing, METH_NOARGS, nullptr},
                                {"bind_wrong", bind_wrong, METH_NOARGS, nullptr},
                                {"bind_private", bind_private, METH_VARARGS, nullptr},
                                {"import_base_sized", import_base_sized, METH_O, nullptr},
                                {"ref_steps", ref_steps, METH_O, nullptr},
                                {nullptr, nullptr, 0, nullptr}};

int exec_module(PyObject* module) {
  base_type = pyrt::import_type("_pyrt_probe_a", "Base", sizeof(ProbeBase), &base_table).release();
  if (!base_type) return -1;
  derived_methods.base = *base_table;
  derived_methods.base.scale = derived_scale;
  derived_methods.offset = derived_offset;
  DerivedType.tp_base = base_type;
  DerivedType.tp_new = derived_new;
  if (pyrt::add_type(module, &DerivedType, "Derived") < 0) return -1;
  if (pyrt::set_method_table(&DerivedType, &derived_methods) < 0) return -1;
  if (pyrt::bind_variable("_pyrt_probe_a", "COUNTER", &counter, kCounterSig) < 0) return -1;
  if (pyrt::bind_function("_pyrt_probe_a", "twice", &twice, kTwiceSig) < 0) return -1;
  return 0;
}

}  // namespace

PYRT_DEFINE_MODULE(_pyrt_probe_b, nullptr, module_methods, exec_module);
