/*
 * Makes the Python constants that the rest of the module fetches by enumerator instead of by
 * string. create_constants walks the Name values from 0 to last_, interns the text of each and
 * stores it at the enumerator's own index, so that name() is a plain array read. It must have
 * succeeded before the getters are used. The statics own the objects, and the getters lend them
 * out.
 */
#include "names.hpp"

#include <array>

#include "ref.hpp"

namespace bodynodes {
namespace {

// last_ equals the final enumerator nz, so its value plus one is the number of names. A name added
// after nz has to take last_ along, or its index would lie past the end of g_names.
constexpr std::size_t kNames = static_cast<std::size_t>(Name::last_) + 1;

// Some enumerators differ from their text: test stands for __test__, fields for _fields_ and
// ptr_to_nodeIBM_array for _ptr_to_nodeIBM_array. The switch has no default, so a compiler that
// checks enum switches can point out an enumerator without a case.
constexpr const char* text(Name n) {
    switch (n) {
        case Name::copy: return "copy";
        case Name::ctypes: return "ctypes";
        case Name::numpy: return "numpy";
        case Name::np: return "np";
        case Name::pandas: return "pandas";
        case Name::pd: return "pd";
        case Name::krin: return "krin";
        case Name::KrinGeometry: return "KrinGeometry";
        case Name::octree_module: return "orvex._zorvex.octree";
        case Name::PyBlock: return "PyBlock";
        case Name::PyForest: return "PyForest";
        case Name::nodeIBM_dtype: return "nodeIBM_dtype";
        case Name::nodeIBM_ctype: return "nodeIBM_ctype";
        case Name::nodeIBM_flatten_dtype: return "nodeIBM_flatten_dtype";
        case Name::nodeIBM_arr2df: return "nodeIBM_arr2df";
        case Name::ptr_to_nodeIBM_array: return "_ptr_to_nodeIBM_array";
        case Name::BodyIBMNodes: return "BodyIBMNodes";
        case Name::NoNodesError: return "NoNodesError";
        case Name::test: return "__test__";
        case Name::dunder_module: return "__module__";
        case Name::dunder_qualname: return "__qualname__";
        case Name::dunder_new: return "__new__";
        case Name::dunder_init: return "__init__";
        case Name::dunder_setattr: return "__setattr__";
        case Name::dunder_getattribute: return "__getattribute__";
        case Name::KeyError: return "KeyError";
        case Name::enumerate: return "enumerate";
        case Name::range: return "range";
        case Name::dtype: return "dtype";
        case Name::ndarray: return "ndarray";
        case Name::align: return "align";
        case Name::itemsize: return "itemsize";
        case Name::float32: return "float32";
        case Name::float64: return "float64";
        case Name::uint64: return "uint64";
        case Name::int32: return "int32";
        case Name::int8: return "int8";
        case Name::uint8: return "uint8";
        case Name::empty: return "empty";
        case Name::zeros: return "zeros";
        case Name::full_like: return "full_like";
        case Name::unique: return "unique";
        case Name::frombuffer: return "frombuffer";
        case Name::count: return "count";
        case Name::view: return "view";
        case Name::fill_value: return "fill_value";
        case Name::Structure: return "Structure";
        case Name::fields: return "_fields_";
        case Name::c_size_t: return "c_size_t";
        case Name::c_float: return "c_float";
        case Name::c_int32: return "c_int32";
        case Name::c_int8: return "c_int8";
        case Name::c_char: return "c_char";
        case Name::cast: return "cast";
        case Name::POINTER: return "POINTER";
        case Name::contents: return "contents";
        case Name::DataFrame: return "DataFrame";
        case Name::columns: return "columns";
        case Name::to_numpy: return "to_numpy";
        case Name::nodes: return "nodes";
        case Name::organize_nodes: return "_organize_nodes";
        case Name::nodes_block_idx: return "nodes_block_idx";
        case Name::nodes_per_block: return "nodes_per_block";
        case Name::nodes_per_lvl: return "nodes_per_lvl";
        case Name::find_block: return "find_block";
        case Name::forest_addr: return "forest_addr";
        case Name::n_blocks: return "n_blocks";
        case Name::lvl: return "lvl";
        case Name::parent: return "parent";
        case Name::is_runned: return "is_runned";
        case Name::mem_idx: return "mem_idx";
        case Name::idx: return "idx";
        case Name::find_blocks: return "find_blocks";
        case Name::runned_flags: return "runned_flags";
        case Name::mem_indices: return "mem_indices";
        case Name::x: return "x";
        case Name::y: return "y";
        case Name::z: return "z";
        case Name::area: return "area";
        case Name::nx: return "nx";
        case Name::ny: return "ny";
        case Name::nz: return "nz";
    }
    // An enum class can hold a value outside its enumerators, so the function needs a return here;
    // the listed names do not reach it.
    return "";
}

// Indexed by enumerator value: copy is slot 0 and nz is slot kNames - 1.
std::array<StaticRef, kNames> g_names;
StaticRef g_zero, g_three, g_minus_one;

}  // namespace

// A borrowed reference: where a call takes ownership, as PyTuple_SET_ITEM does, the caller adds a
// reference first. The index is not checked.
PyObject* name(Name n) { return g_names[static_cast<std::size_t>(n)].get(); }
PyObject* int_zero() { return g_zero.get(); }
PyObject* int_three() { return g_three.get(); }
PyObject* int_minus_one() { return g_minus_one.get(); }

bool create_constants() {
    for (std::size_t i = 0; i < kNames; ++i) {
        // Interning gives equal names one shared str, so dict lookups can match by identity before
        // comparing characters.
        g_names[i] = Ref::steal(PyUnicode_InternFromString(text(static_cast<Name>(i))));
        if (!g_names[i]) return false;
    }
    // CPython keeps one shared object for each small int, these three included, so nothing new is
    // allocated here.
    g_zero = Ref::steal(PyLong_FromLong(0));
    g_three = Ref::steal(PyLong_FromLong(3));
    g_minus_one = Ref::steal(PyLong_FromLong(-1));
    return g_zero && g_three && g_minus_one;
}

}  // namespace bodynodes
