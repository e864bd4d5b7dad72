// The I/O floor of a conversion: the STL read in one piece and a file of the
// .krin's size written, flushed to disk and put in place exactly as krinconv
// does it, with nothing computed in between.
//     krinconv_io_floor STL BYTES OUTPUT
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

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
    // The STL's own bytes stand in for the text: written from memory already
    // touched, in the calls krinconv writes with.
    std::vector<std::string_view> pieces;
    for (std::size_t done = 0; done < bytes;) {
        const std::size_t piece = std::min(bytes - done, stl->size);
        pieces.emplace_back(reinterpret_cast<const char*>(stl->data.get()), piece);
        done += piece;
    }
    if (write_pieces(output->fd(), pieces)) return 1;
    return output->commit() ? 1 : 0;
}
