/*
 * Checks a forest handle's block arrays once, then turns chunks of queries into find_blocks calls
 * whose answers are verified before they are used as indices. acquire must return 1 first, since
 * it holds the two arrays and sets the block count. For each chunk a fresh Query allocates its
 * inputs in make, the caller's fill writes them, and ask calls Python and checks the reply. Arrays
 * and their views are held together, so the raw pointers stay valid between those steps.
 */
#include "batch_forest.hpp"

#include "globals.hpp"
#include "pyops.hpp"

namespace bodynodes {
namespace {

// forest.<n>, or null without an exception when the handle has no such attribute.
Ref optional_attr(PyObject* forest, Name n, bool& missing) {
    // Attribute lookup may raise anything, so only AttributeError counts as absence; another
    // exception stays pending with missing false.
    Ref value = attr(forest, n);
    missing = !value && PyErr_ExceptionMatches(PyExc_AttributeError);
    if (missing) PyErr_Clear();
    return value;
}

// A one-dimensional C-contiguous array of `itemsize`-byte items of a type in `codes`.
bool acquire_column(PyObject* array, Buffer& b, std::size_t itemsize, const char* codes,
                    const char* message) {
    // The records request supplies the format and strides that the checks below read. Type, buffer
    // and value errors from the exporter give way to message, while others, such as MemoryError,
    // pass through.
    if (!b.acquire(array, PyBUF_RECORDS_RO)) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError) &&
            !PyErr_ExceptionMatches(PyExc_BufferError) && !PyErr_ExceptionMatches(PyExc_ValueError))
            return false;
        PyErr_Clear();
    } else if (b.view().ndim == 1 && b.view().itemsize == static_cast<Py_ssize_t>(itemsize) &&
               b.has_format(codes) && b.c_contiguous()) {
        return true;
    }
    PyErr_SetString(PyExc_TypeError, message);
    return false;
}

std::size_t length(const Buffer& b) { return static_cast<std::size_t>(b.view().shape[0]); }

// np.empty(shape, dtype=np.<type>) held as `array` and viewed writable as `b`.
bool make_array(PyObject* shape, Name type, Ref& array, Buffer& b) {
    // shape may be a tuple or a plain int, which gives one dimension. The contents are
    // uninitialised until fill writes them.
    Ref empty = global_attr(Name::np, Name::empty);
    Ref dtype = empty ? global_attr(Name::np, type) : Ref{};
    array = dtype ? call_kw(empty.get(), {shape}, {{Name::dtype, dtype.get()}}) : Ref{};
    return array && b.acquire(array.get(), PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
}

}  // namespace

int BatchForest::acquire(PyObject* forest) {
    forest_ = forest;
    bool missing = false;
    // Only presence matters here; ask looks the method up again for each call.
    if (!optional_attr(forest, Name::find_blocks, missing)) return missing ? 0 : -1;
    runned_array_ = optional_attr(forest, Name::runned_flags, missing);
    if (!runned_array_) return missing ? 0 : -1;
    mem_indices_array_ = optional_attr(forest, Name::mem_indices, missing);
    if (!mem_indices_array_) return missing ? 0 : -1;
    if (!acquire_column(runned_array_.get(), runned_, 1, "?Bb",
                        "forest.runned_flags must be a one-dimensional contiguous bool or uint8 "
                        "array") ||
        !acquire_column(mem_indices_array_.get(), mem_indices_, 8, "ql",
                        "forest.mem_indices must be a one-dimensional contiguous int64 array"))
        return -1;
    n_blocks_ = length(runned_);
    // One block number indexes both arrays without a bounds check, so n_blocks_ has to bound both.
    if (length(mem_indices_) == n_blocks_) return 1;
    PyErr_Format(PyExc_ValueError,
                 "forest.runned_flags and forest.mem_indices differ in length (%zu and %zu)",
                 n_blocks_, length(mem_indices_));
    return -1;
}

bool BatchForest::Query::make(std::size_t count, bool with_levels) {
    count_ = count;
    Ref rows = Ref::steal(PyLong_FromSize_t(count));
    Ref shape = rows ? Ref::steal(PyTuple_Pack(2, rows.get(), int_three())) : Ref{};
    // Without levels, levels_array_ stays null, which ask turns into None.
    return shape && make_array(shape.get(), Name::float32, positions_array_, positions_) &&
           (!with_levels || make_array(rows.get(), Name::int8, levels_array_, levels_));
}

bool BatchForest::Query::ask(PyObject* forest, std::size_t n_blocks) {
    PyObject* lvls = levels_array_ ? levels_array_.get() : Py_None;
    answer_array_ = call_method(forest, Name::find_blocks, positions_array_.get(), lvls);
    if (!answer_array_) return false;
    if (!acquire_column(answer_array_.get(), answer_, 8, "ql",
                        "forest.find_blocks must return a one-dimensional contiguous int64 "
                        "array"))
        return false;
    // The length comes first because the loop reads count_ entries.
    if (length(answer_) != count_) {
        PyErr_Format(PyExc_ValueError, "forest.find_blocks returned %zu blocks for %zu positions",
                     length(answer_), count_);
        return false;
    }
    for (std::size_t k = 0; k < count_; ++k) {
        const std::int64_t b = answer(k);
        // The sign test precedes the unsigned cast, where a negative would wrap to a huge number.
        // With 10 blocks, -1 and 9 pass while -2 and 10 raise.
        if (b < -1 || (b >= 0 && static_cast<std::uint64_t>(b) >= n_blocks)) {
            PyErr_Format(PyExc_ValueError,
                         "forest.find_blocks returned block %lld, but the forest has %zu blocks",
                         static_cast<long long>(b), n_blocks);
            return false;
        }
    }
    return true;
}

}  // namespace bodynodes
