// The I/O floor of a conversion: the STL read in one piece and a file of the
// .krin's size written in the same blocks, flushed to disk and put in place
// exactly as krinconv does it, with nothing computed in between.
//     krinconv_io_floor STL BYTES OUTPUT
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/files.hpp"
#include "write/replacement_file.hpp"

int main(int argc, char** argv) {
    using namespace krinconv;
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s STL BYTES OUTPUT\n", argv[0]);
        return 2;
    }
    const auto input = open_regular_file(argv[1]);
    std::expected<FileBytes, std::error_code> stl = std::unexpected(std::error_code());
    if (input) stl = read_whole_file(*input);
    if (!stl || stl->size == 0) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    const std::size_t bytes = std::strtoull(argv[2], nullptr, 10);
    auto output = ReplacementFile::create(argv[3], 0644);
    if (!output) return 1;
    // The STL's own bytes stand in for the text: copied from memory already
    // touched into the blocks krinconv writes, through the same calls.
    const auto* const text = reinterpret_cast<const char*>(stl->data.get());
    const auto fill = [&](std::size_t first, std::size_t count, char* to) {
        while (count > 0) {
            const std::size_t from = first % stl->size;
            const std::size_t taken = std::min(count, stl->size - from);
            std::memcpy(to, text + from, taken);
            to += taken;
            first += taken;
            count -= taken;
        }
    };
    if (write_blocks(output->fd(), bytes, fill)) return 1;
    return output->commit() ? 1 : 0;
}
