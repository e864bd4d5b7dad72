/*
 * Parses text STL in one forward pass, word by word, with line breaks mattering only after solid
 * and endsolid and for the line numbers in messages. The cursor reads from the same buffer into
 * which the keeper packs finished triangles, so no second block is needed for them. This works
 * because the keywords of one facet alone take 53 characters while its triangle takes 48 bytes:
 * writing stays behind reading. The buffer's text is therefore gone once facets have been taken.
 */
#include "parse/stl_text.hpp"

#include <array>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "support/fatal.hpp"
#include "support/utf8.hpp"

namespace krinconv {
namespace {

// The six white-space characters of the C locale, whatever locale is set; a negative char is
// simply no space.
bool is_space(char c) {
    return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

bool is_keyword(std::string_view word, std::string_view keyword) {
    if (word.size() != keyword.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if ((word[i] | 0x20) != keyword[i]) return false;  // keywords are lower-case letters
    return true;
}

// `word` as strtof reads it when strtof would take all of it: sign, decimal
// or hexadecimal digits, inf, infinity, nan.
bool parse_float(std::string_view word, float& value) {
    const char* first = word.data();
    const char* const last = first + word.size();
    // The sign is taken off here because from_chars accepts no plus, and because a hexadecimal
    // prefix can only be recognised behind it.
    const bool negative = first != last && *first == '-';
    if (first != last && (*first == '-' || *first == '+')) ++first;
    // A second sign is refused by hand: from_chars takes a minus itself, so "+-1" would otherwise
    // pass.
    if (first == last || *first == '-' || *first == '+') return false;
    auto format = std::chars_format::general;
    // from_chars expects hexadecimal digits without their prefix. A bare "0x" stays in the general
    // format, where parsing stops at the x and the word is refused.
    if (last - first > 2 && first[0] == '0' && (first[1] == 'x' || first[1] == 'X')) {
        first += 2;
        format = std::chars_format::hex;
    }
    const auto [end, error] = std::from_chars(first, last, value, format);
    // Tested before the error code: an out-of-range number still reports where it ended, so
    // "1e99abc" is refused here.
    if (end != last) return false;
    if (error == std::errc::result_out_of_range) {
        // strtof gives the infinity or the subnormal that from_chars leaves out.
        const std::string copy(word);
        char* stop = nullptr;
        // Reads the whole word, sign included, so "-1e99" becomes minus infinity and must not
        // reach the negation below. The copy supplies the terminating zero that a view into the
        // file lacks.
        value = std::strtof(copy.c_str(), &stop);
        return stop == copy.c_str() + copy.size();
    }
    if (error != std::errc{}) return false;
    if (negative) value = -value;
    return true;
}

// Walks the text once without going back. The words it returns are views into the buffer, so they
// must not be used after a later triangle has been written over them.
class TextCursor {
public:
    TextCursor(std::span<const std::byte> text, const std::string& path)
        : at_(reinterpret_cast<const char*>(text.data())), end_(at_ + text.size()), path_(path) {}

    // The next word, empty at the end of the text; word_line() is its line.
    std::string_view word() {
        // Newlines are counted only here; skip_line stops in front of the newline so that the next
        // word counts it.
        while (at_ != end_ && is_space(*at_)) {
            if (*at_ == '\n') ++line_;
            ++at_;
        }
        word_line_ = line_;
        const char* start = at_;
        while (at_ != end_ && !is_space(*at_)) ++at_;
        return {start, static_cast<std::size_t>(at_ - start)};
    }
    std::uint32_t word_line() const { return word_line_; }

    void expect(std::string_view keyword) {
        const std::string_view found = word();
        if (!is_keyword(found, keyword)) fail("'" + std::string(keyword) + "'", found);
    }

    float number() {
        const std::string_view found = word();
        float value;
        if (!parse_float(found, value)) fail("a number", found);
        return value;
    }

    Point3 point() {
        const float x = number();
        const float y = number();
        return {x, y, number()};
    }

    // Passes over the rest of the line: the name after solid and endsolid.
    void skip_line() {
        while (at_ != end_ && *at_ != '\n') ++at_;
    }

    [[noreturn]] void fail(const std::string& expected, std::string_view found) const {
        constexpr std::size_t shown = 40;
        // An empty word can only mean the end of the text. Long words are cut to 40 bytes, since a
        // binary file tried as text may hold a huge one.
        const std::string but = found.empty() ? "but the file ends"
                                              : "but found '" + printable(found.substr(0, shown)) +
                                                    (found.size() > shown ? "...'" : "'");
        throw FatalError("Text STL: expected " + expected + " " + but + "\nin " + path_ +
                         ", line " + std::to_string(word_line_));
    }

private:
    const char* at_;
    // Initialised from at_, which therefore has to be declared before it.
    const char* const end_;
    const std::string& path_;
    std::uint32_t line_ = 1;
    std::uint32_t word_line_ = 1;
};

}  // namespace

bool looks_like_text_stl(std::span<const std::byte> start) {
    std::string_view text(reinterpret_cast<const char*>(start.data()), start.size());
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    // White space up to the end of `start` may go on to the keyword.
    if (text.empty()) return start.size() >= 84;
    // "solid" must be a whole word: "solid part" passes, "solidus" does not.
    return text.size() >= 5 && is_keyword(text.substr(0, 5), "solid") &&
           (text.size() == 5 || is_space(text[5]));
}

DecodedStl decode_text_stl(FileBytes file, const std::string& path, const StlReadOptions& options) {
    TextCursor text(file.bytes(), path);
    RecordKeeper keeper(file.data.get(), options, path);
    text.expect("solid");
    text.skip_line();
    for (;;) {
        const std::string_view word = text.word();
        if (is_keyword(word, "facet")) {
            // Noted now, because each further word moves word_line on; the triangle is named by
            // the line of its facet keyword.
            const std::uint32_t line = text.word_line();
            text.expect("normal");
            const Point3 normal = text.point();
            text.expect("outer");
            text.expect("loop");
            std::array<Point3, 3> corners;
            for (Point3& corner : corners) {
                text.expect("vertex");
                corner = text.point();
            }
            text.expect("endloop");
            text.expect("endfacet");
            keeper.take(corners[0], corners[1], corners[2], normal, line);
        } else if (is_keyword(word, "endsolid")) {
            text.skip_line();
            // Several solids may follow one another; their triangles go into one list. The end of
            // the text is accepted only here, after an endsolid.
            const std::string_view next = text.word();
            if (next.empty()) break;
            if (!is_keyword(next, "solid")) text.fail("'solid' or the end of the file", next);
            text.skip_line();
        } else {
            text.fail("'facet' or 'endsolid'", word);
        }
    }
    return keeper.finish(std::move(file));
}

}  // namespace krinconv
