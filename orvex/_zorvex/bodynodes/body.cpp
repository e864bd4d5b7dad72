/*
 * Builds the Python class BodyIBMNodes at run time from a table of native functions, and tells
 * whether calling a given class would run only that code. Each table entry becomes a function
 * object in a namespace dict, which is then passed to type. constructs_unobserved recognises a
 * method by the address of its definition.
 */
#include "body.hpp"

#include "callable.hpp"
#include "dataframe.hpp"
#include "geometry.hpp"
#include "names.hpp"
#include "organize.hpp"
#include "pyops.hpp"
#include "relations.hpp"

namespace bodynodes {
namespace {

// __init__(self, nodes, forest): keeps the nodes, then organises them.
PyObject* init_body(PyObject* const* args) {
    // Argument binding has already ensured three entries: self, nodes, forest. nodes is set before
    // organize_nodes runs, so that method can read it from self.
    PyObject* self = args[0];
    if (!set_attr(self, Name::nodes, args[1])) return nullptr;
    Ref done = call_method(self, Name::organize_nodes, args[2]);
    if (!done) return nullptr;
    Py_RETURN_NONE;
}

constexpr Param kInitParams[] = {
    {"self", nullptr}, {"nodes", "np.ndarray"}, {"forest", "PyForest"}};
const FunctionDef kInitDef{"__init__", "BodyIBMNodes.__init__", kInitParams, "None", init_body};

struct Method {
    const FunctionDef& def;
    bool is_classmethod;
};

const Method kMethods[] = {
    {kInitDef, false},
    {kOrganizeNodesDef, false},
    {kFromGeometryDef, true},
    {kBuildFromDfDef, true},
    {kAddNodesPerBlockRelationsDef, false},
    {kAddNodesPerLvlDef, false},
    {kGetAffectedBlocksArrDef, false},
};

}  // namespace

Ref make_body_class() {
    Ref ns = Ref::steal(
        Py_BuildValue("{s:s,s:s}", "__module__", kModuleName, "__qualname__", "BodyIBMNodes"));
    if (!ns) return {};
    for (const Method& m : kMethods) {
        Ref f = make_function(m.def);
        // The classmethod wrapper passes the class as first argument, which the definition counts
        // among its parameters.
        if (f && m.is_classmethod) f = Ref::steal(PyClassMethod_New(f.get()));
        if (!f || PyDict_SetItemString(ns.get(), m.def.name, f.get()) < 0) return {};
    }
    return Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(O)O",
                                            "BodyIBMNodes", &PyBaseObject_Type, ns.get()));
}

bool constructs_unobserved(PyObject* cls) {
    // Another metaclass could run anything on the call.
    if (!Py_IS_TYPE(cls, &PyType_Type)) return false;
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    // An override anywhere along the type's MRO gives a pointer other than object's own entry.
    // Both lookups return borrowed references.
    const auto from_object = [type](Name n) {
        return _PyType_Lookup(type, name(n)) == _PyType_Lookup(&PyBaseObject_Type, name(n));
    };
    // Each condition rules out one way for other code to see the call: a replaced constructor or
    // organiser, a custom __new__, attribute hooks, or a class-level nodes, such as a property,
    // that could intercept the assignment. A subclass that overrides none of these still passes.
    return is_function_of(_PyType_Lookup(type, name(Name::dunder_init)), kInitDef) &&
           is_function_of(_PyType_Lookup(type, name(Name::organize_nodes)), kOrganizeNodesDef) &&
           from_object(Name::dunder_new) && from_object(Name::dunder_setattr) &&
           from_object(Name::dunder_getattribute) &&
           _PyType_Lookup(type, name(Name::nodes)) == nullptr;
}

}  // namespace bodynodes
