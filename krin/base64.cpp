// krin._base64: strict base64 decoding straight into a caller's buffer.
//
// The reader sizes a numpy array from the text and lets this module fill it,
// so a payload of tens of megabytes is decoded once, without an intermediate
// bytes object. Text that is not canonical base64 makes decode_into return
// False; the reader then goes the slow way and reports the fault in detail.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace {

constexpr std::uint32_t kInvalid = 0x100;  // above every 6-bit value, so one OR finds it

constexpr std::array<std::uint32_t, 256> make_table() {
    std::array<std::uint32_t, 256> t{};
    for (auto& v : t) v = kInvalid;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::uint32_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    return t;
}

constexpr std::array<std::uint32_t, 256> kTable = make_table();

// Decodes `n` characters of `in` (a multiple of 4, at most two '=' at the end)
// into exactly `out_size` bytes at `out`. Returns false for any other text.
// Bits past the last byte in a padded group are ignored, as binascii does.
bool decode(const unsigned char* in, std::size_t n, unsigned char* out, std::size_t out_size) {
    if (n % 4 != 0) return false;
    if (n == 0) return out_size == 0;
    const std::size_t pad = (in[n - 1] == '=') + (in[n - 1] == '=' && in[n - 2] == '=');
    if (out_size != n / 4 * 3 - pad) return false;
    const std::size_t full = pad ? n - 4 : n;
    std::uint32_t bad = 0;
    for (std::size_t i = 0; i < full; i += 4, out += 3) {
        const std::uint32_t a = kTable[in[i]], b = kTable[in[i + 1]], c = kTable[in[i + 2]],
                            d = kTable[in[i + 3]];
        bad |= a | b | c | d;
        const std::uint32_t v = a << 18 | b << 12 | c << 6 | d;
        out[0] = static_cast<unsigned char>(v >> 16);
        out[1] = static_cast<unsigned char>(v >> 8);
        out[2] = static_cast<unsigned char>(v);
    }
    if (pad) {
        const unsigned char* q = in + full;
        const std::uint32_t a = kTable[q[0]], b = kTable[q[1]], c = pad == 1 ? kTable[q[2]] : 0;
        bad |= a | b | c;
        const std::uint32_t v = a << 18 | b << 12 | c << 6;
        out[0] = static_cast<unsigned char>(v >> 16);
        if (pad == 1) out[1] = static_cast<unsigned char>(v >> 8);
    }
    return (bad & kInvalid) == 0;
}

// Buffer views released on every path.
struct View {
    Py_buffer buffer{};
    bool held = false;
    ~View() {
        if (held) PyBuffer_Release(&buffer);
    }
};

PyObject* decode_into(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "decode_into() takes 2 arguments (%zd given)", nargs);
        return nullptr;
    }
    View text, out;
    if (PyObject_GetBuffer(args[0], &text.buffer, PyBUF_C_CONTIGUOUS) != 0) return nullptr;
    text.held = true;
    if (PyObject_GetBuffer(args[1], &out.buffer, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE) != 0)
        return nullptr;
    out.held = true;
    const bool ok = decode(static_cast<const unsigned char*>(text.buffer.buf),
                           static_cast<std::size_t>(text.buffer.len),
                           static_cast<unsigned char*>(out.buffer.buf),
                           static_cast<std::size_t>(out.buffer.len));
    return PyBool_FromLong(ok);
}

PyMethodDef kMethods[] = {
    {"decode_into", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decode_into)),
     METH_FASTCALL,
     "decode_into(text, out, /)\n--\n\n"
     "Decode base64 `text` (a bytes-like object) into the writable buffer `out`.\n"
     "Returns True when `text` is base64 of exactly len(out) bytes (standard\n"
     "alphabet, '=' padding, no line breaks), False otherwise."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot kSlots[] = {
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "_base64",
    "Strict base64 decoding into a caller's buffer.",
    0,
    kMethods,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__base64() { return PyModuleDef_Init(&kModule); }
