/*
 * Derives three Python descriptions of the native node record from the one table kNodeFields: an
 * aligned numpy dtype, the same layout with vectors split into scalars, and a ctypes structure.
 * create_record_views has to run first, because it fills g_node_dtype, which new_node_array
 * allocates with and NodeRecords compares against. NodeRecords lets C++ read an array's memory as
 * nodeIBM once dtype, rank, item size and contiguity all match. The two module functions turn a
 * raw address into an array and an array into a DataFrame.
 */
#include "records.hpp"

#include <array>

#include "globals.hpp"
#include "native_heap.hpp"
#include "pyops.hpp"

namespace bodynodes {
namespace {

using Scalar = orvex::NodeFieldType;
using Field = orvex::NodeField;
constexpr const auto& kFields = orvex::kNodeFields;

Name numpy_type(Scalar s) {
    switch (s) {
        case Scalar::u64: return Name::uint64;
        case Scalar::f32: return Name::float32;
        case Scalar::i32: return Name::int32;
        case Scalar::i8: return Name::int8;
    }
    // Reached only by a value outside the cases above; it gives the function a result on that path
    // too.
    return Name::float32;
}

Name ctypes_type(Scalar s) {
    switch (s) {
        case Scalar::u64: return Name::c_size_t;
        case Scalar::f32: return Name::c_float;
        case Scalar::i32: return Name::c_int32;
        case Scalar::i8: return Name::c_int8;
    }
    return Name::c_float;
}

// Held apart from the module global nodeIBM_dtype, so rebinding that name in Python does not
// change the layout C++ checks against.
StaticRef g_node_dtype;

// A null item means that building it failed and left an exception, so callers can pass a
// constructor's result unchecked. The list takes its own reference; the one in `item` is dropped
// on return.
bool append(PyObject* list, Ref item) { return item && PyList_Append(list, item.get()) == 0; }

// np.dtype(fields, align=True)
Ref aligned_dtype(PyObject* np, PyObject* fields) {
    // align=True pads as a C compiler does, which the match with nodeIBM depends on: an i8 at
    // offset 0 followed by an f32 puts the f32 at offset 4, not 1.
    Ref make = attr(np, Name::dtype);
    return make ? call_kw(make.get(), {fields}, {{Name::align, Py_True}}) : Ref{};
}

// [(name, np.T) | (name, np.T, 3)], or with `flat` every vector split in three.
Ref dtype_fields(PyObject* np, bool flat) {
    Ref fields = Ref::steal(PyList_New(0));
    if (!fields) return {};
    for (const Field& f : kFields) {
        Ref type = attr(np, numpy_type(f.type));
        if (!type) return {};
        if (!f.triple) {
            if (!append(fields.get(), Ref::steal(Py_BuildValue("(sO)", f.name, type.get()))))
                return {};
        } else if (!flat) {
            if (!append(fields.get(),
                        Ref::steal(Py_BuildValue("(sOO)", f.name, type.get(), int_three()))))
                return {};
        } else {
            // A triple named pos becomes pos_x, pos_y and pos_z of the same scalar type. Three
            // such scalars fill the same bytes as the vector, so both dtypes share their offsets
            // and item size, which arr2df relies on.
            for (const char axis : {'x', 'y', 'z'}) {
                Ref name = Ref::steal(PyUnicode_FromFormat("%s_%c", f.name, axis));
                if (!name || !append(fields.get(),
                                     Ref::steal(Py_BuildValue("(OO)", name.get(), type.get()))))
                    return {};
            }
        }
    }
    return fields;
}

// class nodeIBM_ctype(ctypes.Structure) with the record's _fields_.
Ref make_ctype(PyObject* ctypes) {
    Ref structure = attr(ctypes, Name::Structure);
    Ref fields = Ref::steal(PyList_New(0));
    if (!structure || !fields) return {};
    for (const Field& f : kFields) {
        Ref type = attr(ctypes, ctypes_type(f.type));
        if (type && f.triple) type = Ref::steal(PyNumber_Multiply(type.get(), int_three()));
        if (!type || !append(fields.get(), Ref::steal(Py_BuildValue("(sO)", f.name, type.get()))))
            return {};
    }
    Ref ns = Ref::steal(Py_BuildValue("{s:s,s:s,s:O}", "__module__", kModuleName, "__qualname__",
                                      "nodeIBM_ctype", "_fields_", fields.get()));
    if (!ns) return {};
    // Calling the metaclass of Structure does what a class statement would; with _fields_ already
    // in the namespace, ctypes lays the structure out while creating the class.
    PyObject* metaclass = reinterpret_cast<PyObject*>(Py_TYPE(structure.get()));
    return Ref::steal(
        PyObject_CallFunction(metaclass, "s(O)O", "nodeIBM_ctype", structure.get(), ns.get()));
}

bool raise_not_nodes() {
    PyErr_SetString(PyExc_TypeError,
                    "nodes must be a one-dimensional C-contiguous array of nodeIBM_dtype");
    return false;
}

// Subclasses of int are refused as well, so True raises TypeError.
bool check_exact_int(PyObject* o, const char* param) {
    if (PyLong_CheckExact(o)) return true;
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", param, "int",
                 Py_TYPE(o)->tp_name);
    return false;
}

// _ptr_to_nodeIBM_array(ptr, length): a numpy view of `length` native records at `ptr`.
PyObject* ptr_to_node_array(PyObject* const* args) {
    PyObject* ptr = args[0];
    PyObject* length = args[1];
    if (!check_exact_int(ptr, "ptr") || !check_exact_int(length, "length")) return nullptr;
    Ref ctypes = global(Name::ctypes);
    Ref pointer = ctypes ? attr(ctypes.get(), Name::POINTER) : Ref{};
    Ref cast = ctypes ? attr(ctypes.get(), Name::cast) : Ref{};
    Ref c_char = ctypes ? attr(ctypes.get(), Name::c_char) : Ref{};
    if (!pointer || !cast || !c_char) return nullptr;
    // The address is cast to a char pointer, then to a pointer to one c_char array of itemsize *
    // length bytes, whose contents frombuffer can read with a known size. With an item size of 64,
    // a length of 3 would give c_char * 192. No record is copied or owned, so the memory at `ptr`
    // must outlive the returned array.
    Ref char_pointer = call(pointer.get(), c_char.get());
    Ref byte_ptr = char_pointer ? call(cast.get(), ptr, char_pointer.get()) : Ref{};
    Ref dtype = global(Name::nodeIBM_dtype);
    Ref itemsize = dtype ? attr(dtype.get(), Name::itemsize) : Ref{};
    if (!byte_ptr || !itemsize) return nullptr;
    Ref n_bytes = Ref::steal(PyNumber_Multiply(itemsize.get(), length));
    Ref bytes_type = n_bytes ? Ref::steal(PyNumber_Multiply(c_char.get(), n_bytes.get())) : Ref{};
    Ref bytes_pointer = bytes_type ? call(pointer.get(), bytes_type.get()) : Ref{};
    Ref buffer = bytes_pointer ? call(cast.get(), byte_ptr.get(), bytes_pointer.get()) : Ref{};
    Ref contents = buffer ? attr(buffer.get(), Name::contents) : Ref{};
    Ref frombuffer = contents ? global_attr(Name::np, Name::frombuffer) : Ref{};
    if (!frombuffer) return nullptr;
    return call_kw(frombuffer.get(), {contents.get()},
                   {{Name::dtype, dtype.get()}, {Name::count, length}})
        .release();
}

// nodeIBM_arr2df(nodes_arr): a DataFrame of the records' flat fields.
PyObject* arr2df(PyObject* const* args) {
    // The view reinterprets the same bytes under the flat dtype without converting a value; the
    // DataFrame then gets one column per scalar field.
    Ref view = attr(args[0], Name::view);
    Ref flat_dtype = view ? global(Name::nodeIBM_flatten_dtype) : Ref{};
    Ref flat = flat_dtype ? call_kw(view.get(), {}, {{Name::dtype, flat_dtype.get()}}) : Ref{};
    Ref data_frame = flat ? global_attr(Name::pd, Name::DataFrame) : Ref{};
    return data_frame ? call(data_frame.get(), flat.get()).release() : nullptr;
}

constexpr Param kPtrParams[] = {{"ptr", "int"}, {"length", "int"}};
constexpr Param kArr2DfParams[] = {{"nodes_arr", "np.ndarray"}};

}  // namespace

const FunctionDef kPtrToNodeArrayDef{"_ptr_to_nodeIBM_array", "_ptr_to_nodeIBM_array", kPtrParams,
                                     "np.ndarray", ptr_to_node_array};
const FunctionDef kArr2DfDef{"nodeIBM_arr2df", "nodeIBM_arr2df", kArr2DfParams, "pd.DataFrame",
                             arr2df};

bool create_record_views(PyObject* dict) {
    Ref np = global(Name::np);
    Ref ctypes = global(Name::ctypes);
    if (!np || !ctypes) return false;
    Ref fields = dtype_fields(np.get(), false);
    // A failed step assigns a null Ref, so the single test below covers the field list and the
    // dtype alike.
    g_node_dtype = fields ? aligned_dtype(np.get(), fields.get()) : Ref{};
    if (!g_node_dtype || PyDict_SetItem(dict, name(Name::nodeIBM_dtype), g_node_dtype.get()) < 0)
        return false;
    Ref ctype = make_ctype(ctypes.get());
    if (!ctype || PyDict_SetItem(dict, name(Name::nodeIBM_ctype), ctype.get()) < 0) return false;
    Ref flat_fields = dtype_fields(np.get(), true);
    Ref flat = flat_fields ? aligned_dtype(np.get(), flat_fields.get()) : Ref{};
    return flat && PyDict_SetItem(dict, name(Name::nodeIBM_flatten_dtype), flat.get()) == 0;
}

// Null until create_record_views has built the dtype.
PyObject* node_dtype() { return g_node_dtype.get(); }

Ref new_node_array(Py_ssize_t n) {
    Ref empty = global_attr(Name::np, Name::empty);
    Ref count = empty ? Ref::steal(PyLong_FromSsize_t(n)) : Ref{};
    if (!count) return {};
    // The np.empty call itself is wrapped because it is what allocates the data.
    return on_native_heap(
        [&] { return call_kw(empty.get(), {count.get()}, {{Name::dtype, node_dtype()}}); });
}

int NodeRecords::try_acquire(PyObject* array, bool writable) {
    if (!PyObject_CheckBuffer(array)) return 0;
    Ref dtype = attr(array, Name::dtype);
    if (!dtype) {
        // An object with a buffer but no dtype, such as bytes, is simply not a node array; other
        // lookup errors are passed on.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    const int same = PyObject_RichCompareBool(dtype.get(), node_dtype(), Py_EQ);
    // The comparison's 0 for unequal and -1 for an error already have the meaning of this
    // function's own results.
    if (same <= 0) return same;
    // Strides are requested rather than contiguity so that a slice like nodes[::2] is exported and
    // then gives 0 below, instead of failing here with the exporter's error.
    if (!buffer_.acquire(array, PyBUF_STRIDES | (writable ? PyBUF_WRITABLE : 0))) return -1;
    const Py_buffer& v = buffer_.view();
    return v.ndim == 1 && v.itemsize == sizeof(nodeIBM) && buffer_.c_contiguous();
}

bool NodeRecords::acquire(PyObject* array, bool writable) {
    const int held = try_acquire(array, writable);
    // On -1 the exception is already set; on 0 there is none yet, so raise_not_nodes sets it and
    // supplies the false.
    return held == 1 || (held == 0 && raise_not_nodes());
}

// Call after a successful acquire. The elements are mutable even when the array was acquired with
// `writable` false; such a caller must keep to reading, for instance through a span of const
// nodeIBM.
std::span<nodeIBM> NodeRecords::records() const {
    const Py_buffer& v = buffer_.view();
    return {buffer_.data<nodeIBM>(), static_cast<std::size_t>(v.len / v.itemsize)};
}

}  // namespace bodynodes
