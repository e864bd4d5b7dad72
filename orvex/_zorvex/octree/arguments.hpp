// Arguments that PyForest methods convert themselves, so that a refusal names
// the argument, what it must be and what it is:
//   "vertices must be a C-contiguous float32 array of shape (N, 3); got float64 of shape (10, 3)"
// A method takes `Arg<T> x` in place of `T x` (the signature shows T) and
// reads `x.get("x")`. numpy integer and bool scalars pass wherever Python ones
// do; arrays are never converted, since a silent float64 -> float32 copy or a
// copy of a strided view would hide what the caller passed.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/array.h>
#include <nanobind/stl/optional.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

namespace orvex::binding {

namespace nb = nanobind;

// A bool argument that also takes numpy.bool_.
struct Flag {
    bool value = false;
};

using Points = nb::ndarray<const float, nb::shape<-1, 3>, nb::c_contig, nb::device::cpu>;
using Triangles = nb::ndarray<const std::uint32_t, nb::shape<-1, 3>, nb::c_contig, nb::device::cpu>;
// One-dimensional, of any dtype and strides; the method checks the dtype.
using AnyVector = nb::ndarray<nb::ro, nb::ndim<1>, nb::device::cpu>;
using Indices = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Flags = nb::ndarray<const bool, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// What an argument of type T must be, as the messages say it. A new argument
// type gets a specialisation beside its alias.
template <class T>
struct Expected;

template <>
struct Expected<std::int64_t> {
    static constexpr const char* text = "an integer that fits in 64 bits";
};
template <>
struct Expected<double> {
    static constexpr const char* text = "a real number";
};
template <>
struct Expected<Flag> {
    static constexpr const char* text = "a bool";
};
template <>
struct Expected<std::array<std::int64_t, 3>> {
    static constexpr const char* text = "a sequence of 3 integers";
};
template <>
struct Expected<std::array<double, 3>> {
    static constexpr const char* text = "a sequence of 3 real numbers";
};
template <>
struct Expected<std::array<Flag, 3>> {
    static constexpr const char* text = "a sequence of 3 bools";
};
template <>
struct Expected<Points> {
    static constexpr const char* text = "a C-contiguous float32 array of shape (N, 3)";
};
template <>
struct Expected<Triangles> {
    static constexpr const char* text = "a C-contiguous uint32 array of shape (M, 3)";
};
template <>
struct Expected<AnyVector> {
    static constexpr const char* text = "a 1-D integer array";
};
template <>
struct Expected<Indices> {
    static constexpr const char* text = "a C-contiguous int64 array of shape (N,)";
};
template <>
struct Expected<Flags> {
    static constexpr const char* text = "a C-contiguous bool array of shape (N,)";
};
template <class T>
struct Expected<std::optional<T>> {
    static inline const std::string text = std::string("None or ") + Expected<T>::text;
};

// How `value` reads in a message: its repr when short ("(1, 1)", "'8'",
// "np.float64(1.5)"), dtype and shape for an array ("float64 of shape (10, 3)",
// with ", not C-contiguous" when so), else its type ("list of length 1000").
std::string received_text(nb::handle value);

// TypeError "<name> must be <expected>; got <received_text(value)>".
[[noreturn]] void refuse(const std::string& name, const std::string& expected, nb::handle value);

template <class T>
constexpr bool kIsArray = false;
template <class... Ts>
constexpr bool kIsArray<nb::ndarray<Ts...>> = true;
template <class T>
constexpr bool kIsArray<std::optional<T>> = kIsArray<T>;

// value as T, or the refusal naming `name`. Numbers convert as Python's
// operator.index and float() do; arrays must match as they are; a pointer to
// a bound class is never null (None is refused).
template <class T>
T take(nb::handle value, const std::string& name) {
    T out{};
    if (nb::try_cast(value, out, !kIsArray<T>)) {
        if constexpr (std::is_pointer_v<T>) {
            if (out != nullptr) return out;
        } else {
            return out;
        }
    }
    refuse(name, Expected<T>::text, value);
}

inline std::array<bool, 3> values(const std::array<Flag, 3>& flags) {
    return {flags[0].value, flags[1].value, flags[2].value};
}

// An argument held as passed until the method converts it.
template <class T>
struct Arg {
    nb::handle value;

    T get(const std::string& name) const { return take<T>(value, name); }
};

}  // namespace orvex::binding

namespace nanobind::detail {

template <>
struct type_caster<orvex::binding::Flag> {
    NB_TYPE_CASTER(orvex::binding::Flag, const_name("bool | numpy.bool"))

    bool from_python(handle src, uint32_t, cleanup_list*) noexcept;
    static handle from_cpp(orvex::binding::Flag flag, rv_policy, cleanup_list*) noexcept {
        return handle(flag.value ? Py_True : Py_False).inc_ref();
    }
};

// None reaches the caster of an optional argument only, which the signature
// then shows as "T | None"; other arguments keep the signature of T.
template <class T>
struct has_arg_defaults<orvex::binding::Arg<std::optional<T>>> : std::true_type {};

template <class T>
struct shown {
    using type = T;
};
template <class T>
struct shown<std::optional<T>> {
    using type = T;
};

// The type a signature shows for T: numpy integer and float scalars pass where
// Python ones do, so a number is shown as the protocol that both meet.
template <class T>
struct shown_name {
    static constexpr auto name = make_caster<T>::Name;
};
template <>
struct shown_name<std::int64_t> {
    static constexpr auto name = const_name("typing.SupportsIndex");
};
template <>
struct shown_name<double> {
    static constexpr auto name = const_name("typing.SupportsFloat");
};
template <>
struct shown_name<orvex::binding::AnyVector> {
    static constexpr auto name = const_name("numpy.typing.NDArray[numpy.integer]");
};
template <class... Ts>
struct shown_name<std::variant<Ts...>> {
    static constexpr auto name = union_name(shown_name<Ts>::name...);
};

// Takes any object; Arg::get does the conversion.
template <class T>
struct type_caster<orvex::binding::Arg<T>> {
    NB_TYPE_CASTER(orvex::binding::Arg<T>, shown_name<typename shown<T>::type>::name)

    bool from_python(handle src, uint32_t, cleanup_list*) noexcept {
        value.value = src;
        return true;
    }
};

}  // namespace nanobind::detail
