#include "geometry.hpp"

#include <sys/resource.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "base/threads.hpp"
#include "body.hpp"
#include "buffer.hpp"
#include "convert.hpp"
#include "globals.hpp"
#include "handles.hpp"
#include "ibm/geometry_nodes.hpp"
#include "native.h"
#include "organize.hpp"
#include "pyops.hpp"
#include "records.hpp"

namespace bodynodes {
namespace {

// Values per batch of the checks that run on every thread.
constexpr std::uint64_t kRowsPerCheck = std::uint64_t{1} << 16;

// The first i < n for which bad(i) holds, or n; bad is asked on every thread.
template <class Bad>
std::uint64_t first_where(std::uint64_t n, Bad bad) {
    std::vector<std::uint64_t> first(orvex::batches_of(n, kRowsPerCheck), n);
    orvex::for_each_batch(first.size(), [&](std::size_t b) {
        for (std::uint64_t i = b * kRowsPerCheck; i < std::min(n, (b + 1) * kRowsPerCheck); ++i)
            if (bad(i)) {
                first[b] = i;
                return;
            }
    });
    return first.empty() ? n : std::ranges::min(first);
}

// The vertex and triangle arrays, checked so that the native builder can
// trust every address and index it reads.
class MeshArrays {
public:
    // False with TypeError for arrays of another type, shape or layout, or
    // ValueError for an index past the vertices or a coordinate the native cell
    // arithmetic cannot hold. `forest` (null allowed) is only read.
    bool acquire(PyObject* verts, PyObject* triangles, const Forest3d* forest) {
        if (!acquire_rows(verts, verts_, "f",
                          "verts must be a C-contiguous float32 array of shape (N, 3)") ||
            !acquire_rows(triangles, triangles_, "I",
                          "triangles must be a C-contiguous uint32 array of shape (M, 3)"))
            return false;
        return indices_in_range() && coordinates_fit_cells(forest);
    }

    const float* verts() const { return verts_.data<const float>(); }
    std::uint64_t n_verts() const { return rows(verts_); }
    const std::uint32_t* triangles() const { return triangles_.data<const std::uint32_t>(); }
    std::uint64_t n_triangles() const { return rows(triangles_); }

private:
    static std::uint64_t rows(const Buffer& b) {
        return static_cast<std::uint64_t>(b.view().shape[0]);
    }

    // A numpy array of shape (rows, 3) whose items have the native 4-byte
    // type of struct `code` ("f" or "I").
    static bool acquire_rows(PyObject* array, Buffer& b, const char* code, const char* message) {
        Ref ndarray = global_attr(Name::np, Name::ndarray);
        if (!ndarray) return false;
        const int is_array = PyObject_IsInstance(array, ndarray.get());
        if (is_array < 0) return false;
        if (is_array == 1 && !b.acquire(array, PyBUF_RECORDS_RO)) {
            // numpy exports every numeric dtype; what it refuses is no float or index array.
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) return false;
            PyErr_Clear();
        } else if (is_array == 1) {
            const Py_buffer& v = b.view();
            const char* f = v.format;
            if (f[0] == '<' || f[0] == '=' || f[0] == '@') ++f;
            if (v.ndim == 2 && v.shape[1] == 3 && v.itemsize == 4 && std::strcmp(f, code) == 0 &&
                b.c_contiguous())
                return true;
        }
        PyErr_SetString(PyExc_TypeError, message);
        return false;
    }

    bool indices_in_range() const {
        const std::uint64_t n = 3 * n_triangles();
        std::vector<std::uint32_t> highest_of(orvex::batches_of(n, kRowsPerCheck), 0);
        orvex::for_each_batch(highest_of.size(), [&](std::size_t b) {
            // Kept apart until the end: the batches' entries share cache lines.
            std::uint32_t highest = 0;
            for (std::uint64_t i = b * kRowsPerCheck; i < std::min(n, (b + 1) * kRowsPerCheck); ++i)
                highest = std::max(highest, triangles()[i]);
            highest_of[b] = highest;
        });
        const std::uint32_t highest = n == 0 ? 0 : std::ranges::max(highest_of);
        if (n == 0 || highest < n_verts()) return true;
        PyErr_Format(PyExc_ValueError, "triangles refer to vertex %lu, but verts has %llu rows",
                     static_cast<unsigned long>(highest),
                     static_cast<unsigned long long>(n_verts()));
        return false;
    }

    // The native pruning turns a coordinate into floor(p / block_size * 2^L) as
    // an int32 and walks the cells between a triangle's corners: a coordinate
    // outside that range would make the walk astronomically long. The cell
    // grows with the level, so the deepest level decides.
    bool coordinates_fit_cells(const Forest3d* forest) const {
        const std::uint64_t n = 3 * n_verts();
        if (first_where(n, [&](std::uint64_t i) { return !std::isfinite(verts()[i]); }) < n) {
            PyErr_SetString(PyExc_ValueError, "verts must hold finite coordinates");
            return false;
        }
        if (forest == nullptr) return true;  // the builder reports a null forest itself
        const float cells_per_root = static_cast<float>(std::int32_t{1} << forest->max_lvl);
        const std::uint64_t beyond = first_where(n, [&](std::uint64_t i) {
            const float cell = std::floor((verts()[i] / forest->block_size) * cells_per_root);
            return !(cell >= -2147483648.0f && cell < 2147483648.0f);
        });
        if (beyond == n) return true;
        Ref value = Ref::steal(PyFloat_FromDouble(verts()[beyond]));
        if (value)
            PyErr_Format(PyExc_ValueError,
                         "vertex coordinate %R lies beyond the 32-bit cell range of the forest",
                         value.get());
        return false;
    }

    Buffer verts_, triangles_;
};

// A native build result (null allowed), handed back to the native heap once,
// when it goes out of scope.
class BuiltNodes {
public:
    explicit BuiltNodes(nodeIBM* nodes) : nodes_(nodes) {}
    BuiltNodes(const BuiltNodes&) = delete;
    BuiltNodes& operator=(const BuiltNodes&) = delete;
    ~BuiltNodes() { release(); }
    nodeIBM* get() const { return nodes_; }
    // Hands the array back now; get() is null afterwards.
    void release() { ibm__geometry_nodes_free(std::exchange(nodes_, nullptr)); }

private:
    nodeIBM* nodes_;
};

// _ptr_to_nodeIBM_array(address, count) for count > 0.
Ref wrap_built(const BuiltNodes& built, std::uint64_t count) {
    Ref address = Ref::steal(PyLong_FromUnsignedLongLong(
        static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(built.get()))));
    Ref n = Ref::steal(PyLong_FromUnsignedLongLong(count));
    Ref wrap = address && n ? global(Name::ptr_to_nodeIBM_array) : Ref{};
    return wrap ? call(wrap.get(), address.get(), n.get()) : Ref{};
}

// np.copy(wrapped): a record array is copied on every thread, anything else
// by np.copy.
Ref copy_wrapped(PyObject* wrapped) {
    NodeRecords in;
    const int direct = in.try_acquire(wrapped, false);
    if (direct < 0) return {};
    if (direct == 0) {
        Ref np_copy = global_attr(Name::np, Name::copy);
        return np_copy ? call(np_copy.get(), wrapped) : Ref{};
    }
    const std::span<const nodeIBM> src = in.records();
    Ref copied = new_node_array(std::ssize(src));
    NodeRecords out;
    if (!copied || !out.acquire(copied.get(), true)) return {};
    const std::span<nodeIBM> dst = out.records();
    orvex::for_each_in_batches(src.size(), kRecordsPerBatch,
                               [&](std::size_t i) { copy_record(dst[i], src[i]); });
    return copied;
}

// 1 when cls may organise the wrapped records themselves: they are a record
// array and nothing but the organisation sees what cls gets, which becomes a
// new array either way. The copy's pages are then never touched.
int organises_wrapped(PyObject* cls, PyObject* wrapped) {
    if (!constructs_unobserved(cls)) return 0;
    NodeRecords in;
    return in.try_acquire(wrapped, false);
}

// 1 when forest.find_blocks gives every built node the block the builder
// placed it in: the handle is a PyForest itself, whose search is this
// library's on the forest at its forest_addr(). -1 with an exception.
int searches_as_builder(PyObject* forest) {
    Ref py_forest = global(Name::PyForest);
    if (!py_forest) return -1;
    return Py_IS_TYPE(forest, reinterpret_cast<PyTypeObject*>(py_forest.get())) ? 1 : 0;
}

// 1 when `wrapped` views the built records themselves, as the module's own
// _ptr_to_nodeIBM_array gives them; -1 with an exception.
int views_built(PyObject* wrapped, const BuiltNodes& built, std::uint64_t count) {
    NodeRecords in;
    const int held = in.try_acquire(wrapped, false);
    if (held != 1) return held;
    return in.records().data() == built.get() && in.records().size() == count ? 1 : 0;
}

// Bytes this process can hold at most: the machine's memory and swap, or
// less under an address-space or data-size limit.
std::uint64_t memory_available() {
    struct sysinfo machine{};
    std::uint64_t bytes = UINT64_MAX;
    if (sysinfo(&machine) == 0)
        bytes = (std::uint64_t{machine.totalram} + machine.totalswap) * machine.mem_unit;
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        rlimit limit{};
        if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
            bytes = std::min<std::uint64_t>(bytes, limit.rlim_cur);
    }
    return bytes;
}

// MemoryError for a build that failed for want of memory: with the count and
// the bytes when a level was refused before it split.
void raise_memory_error(const NodeBuildMemory& memory) {
    if (memory.level < 0) {
        PyErr_SetString(PyExc_MemoryError, "from_geometry ran out of memory in the node build");
        return;
    }
    PyErr_Format(PyExc_MemoryError,
                 "from_geometry would split the triangles of level %d into at least %llu "
                 "pieces, which need at least %llu bytes with the nodes of the levels before, "
                 "more than the %llu bytes this process can hold; a larger max_area_lvl0 makes "
                 "fewer pieces",
                 static_cast<int>(memory.level), static_cast<unsigned long long>(memory.pieces),
                 static_cast<unsigned long long>(memory.bytes),
                 static_cast<unsigned long long>(memory.budget));
}

// NoNodesError (an IndexError) for a build that made no node, with what
// most likely caused it.
void raise_no_nodes(const MeshArrays& mesh, const Forest3d* forest, float min_area, float max_area,
                    const float (&start)[3], const float (&end)[3]) {
    const char* cause =
        "no piece of the mesh has its centroid in a block of its level and in the box from "
        "ibm_limit_start to ibm_limit_end with its area in that level's window; the mesh may "
        "lie outside the forest or the box, or min_area_lvl0 may exceed every piece's area";
    if (forest == nullptr)
        cause = "the forest address is 0";
    else if (mesh.n_triangles() == 0)
        cause = "the mesh has no triangle";
    else if (start[0] > end[0] || start[1] > end[1] || start[2] > end[2])
        cause = "the box is empty: ibm_limit_start lies above ibm_limit_end on some axis";
    else if (min_area > max_area)
        cause = "min_area_lvl0 exceeds max_area_lvl0, so no area fits a level's window";
    Ref error = global(Name::NoNodesError);
    if (error) PyErr_Format(error.get(), "from_geometry made no node: %s", cause);
}

// cls made from the native build of the mesh. The native array and every
// held view are released when this returns.
Ref built_body(PyObject* cls, PyObject* verts, PyObject* triangles, PyObject* forest_handle,
               std::uint64_t forest_ptr, double min_area, double max_area, const Triple& start,
               const Triple& end) {
    const auto* forest = reinterpret_cast<const Forest3d*>(static_cast<std::uintptr_t>(forest_ptr));
    MeshArrays mesh;
    const float min_f32 = static_cast<float>(min_area), max_f32 = static_cast<float>(max_area);
    if (!mesh.acquire(verts, triangles, forest)) return {};
    const float limit_start[3] = {static_cast<float>(start[0]), static_cast<float>(start[1]),
                                  static_cast<float>(start[2])};
    const float limit_end[3] = {static_cast<float>(end[0]), static_cast<float>(end[1]),
                                static_cast<float>(end[2])};
    // The builder's blocks serve the organisation when nothing between them
    // can change the records or the search.
    int reuse = constructs_unobserved(cls) ? searches_as_builder(forest_handle) : 0;
    if (reuse < 0) return {};
    orvex::NodeBlocks blocks;
    std::uint64_t count = 0;
    NodeBuildMemory memory{memory_available(), false, -1, 0, 0};
    BuiltNodes built(orvex::try_build_nodes(mesh.verts(), mesh.n_verts(), mesh.triangles(),
                                            mesh.n_triangles(), forest, min_f32, max_f32,
                                            limit_start, limit_end, &count, &memory,
                                            reuse == 1 ? &blocks : nullptr));
    if (memory.exhausted) {
        raise_memory_error(memory);
        return {};
    }
    if (count == 0) {
        raise_no_nodes(mesh, forest, min_f32, max_f32, limit_start, limit_end);
        return {};
    }
    Ref wrapped = wrap_built(built, count);
    if (!wrapped) return {};
    if (reuse == 1) reuse = views_built(wrapped.get(), built, count);
    if (reuse < 0) return {};
    if (reuse == 1)
        return construct_built(cls, wrapped.get(), {blocks.data(), blocks.size()}, forest_handle);
    const int direct = organises_wrapped(cls, wrapped.get());
    if (direct < 0) return {};
    if (direct == 1) return call(cls, wrapped.get(), forest_handle);
    Ref copied = copy_wrapped(wrapped.get());
    wrapped = Ref{};
    built.release();
    return copied ? call(cls, copied.get(), forest_handle) : Ref{};
}

PyObject* from_geometry(PyObject* const* args) {
    PyObject* cls = args[0];
    PyObject* forest = args[3];
    double min_area = 0.0, max_area = 0.0;
    Triple start{}, end{};
    if (!to_double(args[4], min_area) || !to_double(args[5], max_area) ||
        !to_triple(args[6], start) || !to_triple(args[7], end) ||
        !check_f32(args[5], max_area, "max_area_lvl0", F32Range::positive))
        return nullptr;
    std::uint64_t forest_ptr = 0;
    if (!forest_address(forest, forest_ptr)) return nullptr;
    return built_body(cls, args[1], args[2], forest, forest_ptr, min_area, max_area, start, end)
        .release();
}

constexpr Param kParams[] = {
    {"cls", nullptr},
    {"verts", "np.ndarray"},
    {"triangles", "np.ndarray"},
    {"forest", "PyForest"},
    {"min_area_lvl0", "float"},
    {"max_area_lvl0", "float"},
    {"ibm_limit_start", "tuple[float, float, float]"},
    {"ibm_limit_end", "tuple[float, float, float]"},
};

}  // namespace

const FunctionDef kFromGeometryDef{"from_geometry", "BodyIBMNodes.from_geometry", kParams,
                                   "BodyIBMNodes", from_geometry};

}  // namespace bodynodes
