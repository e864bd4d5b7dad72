/*
 * Builds the refusal messages for arguments that do not convert, and the caster for Flag. refuse()
 * throws a TypeError whose last part comes from received_text(), which tries an array description,
 * then a short repr, then the bare type. The caster takes Python's two bool objects and numpy's
 * bool scalar, and turns down everything else, including the integers 0 and 1.
 */
#include "arguments.hpp"

#include <nanobind/stl/string.h>

#include <cstring>

namespace orvex::binding {
namespace {

constexpr std::size_t kShortRepr = 60;

std::string text_of(nb::handle value) { return nb::cast<std::string>(nb::str(value)); }

std::string array_text(nb::handle value) {
    std::string text = text_of(value.attr("dtype")) + " of shape " +
                       text_of(nb::repr(nb::tuple(value.attr("shape"))));
    // Without this note a strided float32 array would be refused with a text that seems to meet
    // the demand.
    if (nb::hasattr(value, "flags") && !nb::cast<bool>(value.attr("flags").attr("c_contiguous"))) {
        text += ", not C-contiguous";
    }
    return text;
}

}  // namespace

std::string received_text(nb::handle value) {
    try {
        // A numpy scalar has dtype and shape too, but its shape is (), so it goes on to the repr.
        if (nb::hasattr(value, "dtype") && nb::hasattr(value, "shape") &&
            nb::len(nb::tuple(value.attr("shape"))) > 0) {
            return array_text(value);
        }
        const std::string repr = text_of(nb::repr(value));
        if (repr.size() <= kShortRepr) return repr;
        if (nb::isinstance<nb::list>(value) || nb::isinstance<nb::tuple>(value)) {
            return text_of(nb::type_name(value.type())) + " of length " +
                   std::to_string(nb::len(value));
        }
    } catch (const nb::python_error&) {
        // An object whose description fails is named by its type alone.
    }
    return text_of(nb::type_name(value.type()));
}

void refuse(const std::string& name, const std::string& expected, nb::handle value) {
    throw nb::type_error((name + " must be " + expected + "; got " + received_text(value)).c_str());
}

}  // namespace orvex::binding

namespace nanobind::detail {

bool type_caster<orvex::binding::Flag>::from_python(handle src, uint32_t, cleanup_list*) noexcept {
    if (src.is(Py_True) || src.is(Py_False)) {
        value.value = src.is(Py_True);
        return true;
    }
    // numpy's bool scalar, named without importing numpy.
    const char* type = Py_TYPE(src.ptr())->tp_name;
    if (std::strcmp(type, "numpy.bool") != 0 && std::strcmp(type, "numpy.bool_") != 0) {
        return false;
    }
    const int truth = PyObject_IsTrue(src.ptr());
    // The error is cleared because a caster reports a mismatch by returning false.
    if (truth < 0) {
        PyErr_Clear();
        return false;
    }
    value.value = truth == 1;
    return true;
}

}  // namespace nanobind::detail
