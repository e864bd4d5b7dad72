#include "forest/heap_array.hpp"

namespace orvex {

const void* c_heap_allocator() {
    static const char tag = 0;
    return &tag;
}

}  // namespace orvex
