/*
 * Assembles the keyword-argument call and the module-global lookup that the other sources use to
 * reach Python functions.
 */
#include "pyops.hpp"

#include <vector>

#include "globals.hpp"

namespace bodynodes {

Ref call_kw(PyObject* f, std::initializer_list<PyObject*> args,
            std::initializer_list<std::pair<Name, PyObject*>> kwargs) {
    std::vector<PyObject*> argv(args);
    Ref kwnames = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(kwargs.size())));
    if (!kwnames) return {};
    Py_ssize_t i = 0;
    for (const auto& [key, value] : kwargs) {
        PyTuple_SET_ITEM(kwnames.get(), i++, Py_NewRef(name(key)));
        argv.push_back(value);
    }
    // args.size() counts the positional values alone; the keyword values sit behind them in argv,
    // in the order of kwnames.
    return Ref::steal(PyObject_Vectorcall(f, argv.data(), args.size(), kwnames.get()));
}

Ref global_attr(Name module, Name n) {
    Ref m = global(module);
    return m ? attr(m.get(), n) : Ref{};
}

}  // namespace bodynodes
