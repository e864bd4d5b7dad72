/*
 * Builds the map from surface names to STL paths. Folders are listed first and single files are
 * added to the same map, so a name that occurs in both is reported as a repeat among the files. A
 * surface name is the file name without its ending, which makes equal file names in two folders
 * clash.
 */
#include "parse/inputs.hpp"

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <vector>

#include "support/fatal.hpp"
#include "support/utf8.hpp"

namespace krinconv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view stl_ending = ".stl";

std::string require_utf8(std::string text) {
    if (!is_valid_utf8(text))
        throw FatalError("Path is not valid UTF-8: " + escape_invalid_utf8(text));
    return text;
}

std::string name_of(const std::string& file_name) {
    // The caller has checked the ending; a shorter text would make the subtraction wrap around.
    return file_name.substr(0, file_name.size() - stl_ending.size());
}

void add_source(StlSources& sources, std::string name, std::string path, std::string_view origin) {
    // Tested first because emplace would silently keep the earlier path.
    if (sources.contains(name))
        throw FatalError("Repeated name " + name + " in " + std::string(origin) + " STLs");
    sources.emplace(std::move(name), std::move(path));
}

bool is_stl_in_another_case(const std::string& text) {
    if (text.size() < stl_ending.size()) return false;
    const std::string_view ending = std::string_view(text).substr(text.size() - stl_ending.size());
    // Setting bit 0x20 lower-cases ASCII letters and leaves the dot (0x2E) as it is, so ".STL"
    // compares equal here while an exact ".stl" was ruled out before.
    return ending != stl_ending &&
           std::ranges::equal(ending, stl_ending, [](char a, char b) { return (a | 0x20) == b; });
}

void gather_folder(StlSources& sources, const std::string& folder, std::ostream& warnings) {
    const auto fail = [&](const std::error_code& error) {
        return FatalError("Unable to list folder " + folder + ": " + error.message());
    };
    std::error_code error;
    fs::directory_iterator entry(folder, error);
    if (error) throw fail(error);

    std::vector<fs::path> kept;
    for (; entry != fs::directory_iterator(); entry.increment(error)) {
        if (error) throw fail(error);
        const fs::path& path = entry->path();
        // Receives the error of a failed type query, which then counts as "not a regular file":
        // the entry is passed over and the listing goes on.
        std::error_code not_regular;
        if (is_stl_in_another_case(path.native()) && fs::is_regular_file(path, not_regular))
            warnings << "skipped " << escape_invalid_utf8(path.native())
                     << ": the extension must be .stl\n";
        if (!path.native().ends_with(stl_ending) || !fs::is_regular_file(path, not_regular))
            continue;
        // Only the names that become surfaces must be UTF-8.
        require_utf8(path.string());
        kept.push_back(path);
    }
    // A failed increment can leave the end iterator, which ends the loop before its own check
    // runs; without this one a partly listed folder would pass for a complete one.
    if (error) throw fail(error);

    // Added only after the whole listing succeeded, so a listing error comes before a repeated
    // name from this folder.
    for (const fs::path& path : kept)
        add_source(sources, name_of(path.filename().string()), path.string(), "folder");
}

void gather_file(StlSources& sources, const std::string& value) {
    const std::string last = fs::path(value).filename().string();
    if (last.empty())
        throw FatalError("STL file '" + escape_invalid_utf8(value) + "' has no file name");
    // Just the last component becomes a name, so the folders before it may hold other bytes.
    require_utf8(last);
    if (!last.ends_with(stl_ending))
        throw FatalError("STL file '" + escape_invalid_utf8(value) +
                         "' does not end with \".stl\"");
    add_source(sources, name_of(last), value, "file");
}

}  // namespace

StlSources gather_stls(std::span<const std::string> dirs, std::span<const std::string> files,
                       std::ostream& warnings) {
    StlSources sources;
    for (const std::string& folder : dirs) gather_folder(sources, folder, warnings);
    for (const std::string& value : files) gather_file(sources, value);
    return sources;
}

}  // namespace krinconv
