/*
 * Turns the command line into an Args value with CLI11. Each option is bound to a field of one
 * local Args, so parsing writes straight into it and an option that is not given leaves the
 * field's default. Validators refuse bad numbers during parsing, and every refusal, including the
 * one thrown by hand for flags with a value, reaches the same handler. That handler prints the
 * message and turns it into an exit status.
 */
#include "command_line.hpp"

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "support/text.hpp"
#include "version.hpp"

namespace krinconv {

std::expected<Args, int> parse_command_line(int argc, const char* const* argv) {
    Args args;
    CLI::App app{"Convert STL to KRIN files", "krinconv"};
    app.set_version_flag("-V,--version", "krinconv " + std::string(program_version));
    // Replaces CLI11's error text with the message, a usage line and a hint.
    app.failure_message([](const CLI::App* parser, const CLI::Error& error) {
        return std::string(error.what()) + "\n" +
               CLI::Formatter{}.make_usage(parser, parser->get_name()) +
               "Run with --help for more information.\n";
    });
    // Any number of values per occurrence, joined across occurrences.
    app.add_option("-d,--dir", args.dir, "Directories with STLs to use")
        ->type_name("DIR")
        ->expected(0, -1);
    app.add_option("-f,--file", args.file, "STL filenames to use")
        ->type_name("FILE")
        ->expected(0, -1);
    app.add_option("-o,--output", args.output, "Output filename for .krin")
        ->type_name("OUTPUT")
        ->required();
    app.add_flag("--overwrite", args.overwrite, "Overwrite existing files")
        ->disable_flag_override();
    app.add_flag("--copy-stl", args.copy_stl, "Copy STLs to output folder")
        ->disable_flag_override();
    app.add_flag("--normals-from-winding", args.normals_from_winding,
                 "Take each normal from the corner order instead of the file")
        ->disable_flag_override();
    // The help text formats the constant itself, so the default it shows follows a change of
    // default_min_area.
    app.add_option("--min-area", args.min_area,
                   "Smallest triangle area kept (default " + shortest(default_min_area) + ")")
        ->type_name("AREA")
        ->check(CLI::Validator(
            [](const std::string& text) {
                float value;
                // The finite test is needed beside the sign test, because a NaN compares false
                // with `< 0` and would pass. An empty string returned from a validator means the
                // value is accepted.
                if (!CLI::detail::lexical_cast(text, value) || !std::isfinite(value) || value < 0)
                    return std::string("the area must be a finite number, 0 or more");
                return std::string();
            },
            ""));
    app.add_flag("--report", args.report, "Print a table of the surfaces after converting")
        ->disable_flag_override();
    app.add_option("--threads", args.threads,
                   "Threads to work on (default every core); any count writes the same file")
        ->type_name("N")
        ->check(CLI::Validator(
            [](const std::string& text) {
                unsigned value;
                // 0 is refused here although Args uses it for every core; that setting is reached
                // only by leaving the option out. 4096 is accepted and 4097 is not.
                if (!CLI::detail::lexical_cast(text, value) || value < 1 || value > 4096)
                    return std::string("the thread count must be a whole number from 1 to 4096");
                return std::string();
            },
            ""));
    // The flag check sits inside the try block so that its exception is reported like the parser's
    // own, and it runs before parsing, while the raw text with the `=` is still there to see.
    try {
        // The parser would take "--overwrite=true" for the flag itself; a
        // flag takes no value at all.
        for (int i = 1; i < argc; ++i)
            for (const std::string_view flag :
                 {"overwrite", "copy-stl", "normals-from-winding", "report"})
                if (std::string_view(argv[i]).starts_with("--" + std::string(flag) + "="))
                    throw CLI::ArgumentMismatch::FlagOverride(std::string(flag));
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // CLI11 signals help and version by exceptions too. exit() prints the text and returns 0
        // for those two and a nonzero code for each kind of error; the nonzero codes are folded
        // into 2.
        const int printed = app.exit(error);
        return std::unexpected(printed == 0 ? 0 : 2);
    }
    // The parser stands an empty value in for an occurrence without values,
    // which contributes nothing.
    std::erase(args.dir, std::string{});
    std::erase(args.file, std::string{});
    return args;
}

}  // namespace krinconv
