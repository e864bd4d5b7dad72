#include "write/stl_copies.hpp"

#include <filesystem>

namespace krinconv {

namespace fs = std::filesystem;

std::error_code copy_stls(const StlSources& sources, const std::string& output) {
    const fs::path folder = output + ".stls";
    std::error_code error;
    if (!fs::exists(folder, error)) {
        fs::create_directories(folder, error);
        if (error) return error;
    }
    for (const auto& [name, path] : sources) {
        fs::copy_file(path, folder / (name + ".stl"), fs::copy_options::overwrite_existing, error);
        if (error) return error;
    }
    return {};
}

}  // namespace krinconv
