/*
 * Pins down which quoting style a YAML scalar gets and the exact text written for it. The first
 * tests run tables of texts through scalar_style and compare some of them with what append_scalar
 * writes. The base64 tests then take scalar_style as their reference: base64_scalar_style must
 * reach the same answer on a whole text, and on a prefix it may either agree or leave the style
 * open. Their agreement therefore means only as much as the tables before them.
 */
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "write/yaml_scalar.hpp"

namespace krinconv {
namespace {

// append_scalar adds to the string it is given, so starting from an empty one leaves the scalar
// alone in the result.
std::string written(std::string_view text) {
    std::string yaml;
    append_scalar(yaml, text);
    return yaml;
}

TEST(ScalarStyle, PlainOnlyWhenEveryReaderKeepsTheString) {
    // Many of these sit one character away from needing quotes: a:b has no space after the colon,
    // a#b has none before the hash, and 1e5A is a number until its last letter. The literal for
    // the two UTF-8 bytes is split because the b and e that follow would otherwise be read as more
    // digits of the hex escape.
    for (const char* text : {"wing", "AAAAAA==", "+AAA", "/abc", "a:b", "a#b", "b]", "plain name",
                             "e", "_1", "v0.5.1", "0AAAB", "1e5A",
                             "\xC3\xBC"
                             "ber",
                             "nbsp\xC2\xA0x", "it's", "back\\slash"})
        EXPECT_EQ(scalar_style(text), ScalarStyle::plain) << text;
}

TEST(ScalarStyle, SingleQuotedForNonStringsAndIndicators) {
    // Payloads can be digits only, or read as a hexadecimal or octal number.
    for (const char* text : {"",
                             "true",
                             "No",
                             "on",
                             "OFF",
                             "y",
                             "~",
                             "null",
                             "123",
                             "12345678",
                             "0x1FAAAA",
                             "0o17",
                             "0b101",
                             "1e5",
                             "1E+5",
                             "1.5",
                             ".5",
                             "-.inf",
                             ".NaN",
                             "1_000",
                             "12:30",
                             "2024-01-05",
                             "2001-12-14t21:59:43Z",
                             "<<",
                             "=",
                             "+_",
                             "._5",
                             "- a",
                             "-a",
                             "a: b",
                             "colon:",
                             ":x",
                             "a #b",
                             "#c",
                             " lead",
                             "trail ",
                             "!x",
                             "&a",
                             "*a",
                             "|p",
                             ">g",
                             "'q",
                             "\"d",
                             "%p",
                             "@a",
                             "`b",
                             "?q",
                             "{b",
                             "[b",
                             ",c",
                             "...",
                             "---"})
        EXPECT_EQ(scalar_style(text), ScalarStyle::single_quoted) << text;
    // Quotes and a question mark inside a text need no quoting. The same characters at the start,
    // as in 'q and ?q above, do.
    EXPECT_EQ(written("it's 'x'?"), "it's 'x'?");
    // Inside single quotes each quote is doubled: one opening quote plus two for the first inner
    // one gives the three in front of q, and the end mirrors it.
    EXPECT_EQ(written("'q'"), "'''q'''");
    // An empty text still has to write something, so it becomes a pair of quotes.
    EXPECT_EQ(written(""), "''");
    EXPECT_EQ(written("true"), "'true'");
}

TEST(ScalarStyle, DoubleQuotedWithEscapesForBreaksAndControls) {
    struct Case {
        std::string_view text, yaml;
    };
    const Case cases[] = {
        {"tab\tin", R"("tab\tin")"},
        {"new\nline", R"("new\nline")"},
        {"ret\rx", R"("ret\rx")"},
        {std::string_view("nul\0x", 5), R"("nul\x00x")"},
        {"esc\x1B\"\\", R"("esc\x1B\"\\")"},
        {"del\x7F", R"("del\x7F")"},
        {"nel\xC2\x85x", R"("nel\x85x")"},
        {"c1\xC2\x90", R"("c1\x90")"},
        {"ls\xE2\x80\xA8x", R"("ls\u2028x")"},
        {"ps\xE2\x80\xA9", R"("ps\u2029")"},
        {"bom\xEF\xBB\xBF", R"("bom\uFEFF")"},
        {"\xEF\xBF\xBE\xEF\xBF\xBF", R"("\uFFFE\uFFFF")"},
        {"true\n", R"("true\n")"},
        {"\xC3\xBC\t", "\"\xC3\xBC\\t\""},  // other characters stay UTF-8
    };
    for (const Case& c : cases) {
        EXPECT_EQ(scalar_style(c.text), ScalarStyle::double_quoted) << c.yaml;
        EXPECT_EQ(written(c.text), c.yaml);
    }
}

TEST(ScalarStyle, FindsAControlCharacterAtEveryPositionOfALongText) {
    // 48 characters, so the odd character lands at many different offsets of a text that is plain
    // without it.
    const std::string payload = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo0MTIzNDU2Nzg5";
    EXPECT_EQ(scalar_style(payload), ScalarStyle::plain);
    for (const std::string_view odd : {"\x01", "\x1F", "\x7F", "\xC2\x85", "\n", " "}) {
        // Position 0 and the very end are left out, since a leading or trailing space would call
        // for single quotes and break the expectation for the space.
        for (std::size_t at = 1; at < payload.size(); ++at) {
            std::string text = payload;
            text.insert(at, odd);
            // The space is the counter-example: it is the character right after the control range,
            // and a scan that took it for a control would fail here.
            const ScalarStyle expected =
                odd == " " ? ScalarStyle::plain : ScalarStyle::double_quoted;
            ASSERT_EQ(scalar_style(text), expected) << at;
        }
    }
}

// The style of a base64 text is the one scalar_style finds reading it whole,
// for texts over the alphabet that lean to what numbers and dates are made
// of; a prefix that decides it decides it alike.
void expect_base64_style_agrees(const std::string& text) {
    // The general function is the reference. With true the text is complete, so an answer is
    // required: an empty optional does not compare equal to a style.
    const ScalarStyle expected = scalar_style(text);
    ASSERT_EQ(base64_scalar_style(text, true), expected) << text;
    // Tries each proper prefix, from the empty one up to all but the last character. An empty
    // optional means the prefix does not settle the style yet and is accepted; an answer must
    // already be the one for the whole text.
    for (std::size_t cut = 0; cut < text.size(); ++cut) {
        if (const auto style = base64_scalar_style(std::string_view(text).substr(0, cut), false)) {
            ASSERT_EQ(*style, expected) << text << " cut at " << cut;
        }
    }
}

TEST(Base64ScalarStyle, AgreesWithScalarStyleOnBase64Texts) {
    for (const char* text : {"", "=", "1234", "+123", "0x1F", "0X1f", "0b10", "0o17", "0O7A",
                             "1e+5", "12E4", "AAAA", "0xZZ", "1234567890123456", "+/==", "0AAA",
                             "E123", "2024", "12345678901234567890123456789012", "0x1F2E3D4C5B6A",
                             "0x1F2E3D4C5B6g", "123456789e+E12"})
        expect_base64_style_agrees(text);
    // Digits, signs, exponent and radix letters dominate here, so random texts often come close to
    // a number. Uniform base64 would rarely do so.
    constexpr std::string_view leaning = "0123456789eE+xXoObBaAfF/=Zz";
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
    // The fixed seed makes each run test the same texts, so a failure can be repeated.
    std::mt19937 random(3);
    for (int i = 0; i < 20000; ++i) {
        // One text in four is drawn from the full alphabet, the other three from the leaning one.
        const std::string_view from = i % 4 == 0 ? alphabet : leaning;
        // Lengths run from 0 to 23, so the empty text is covered too. The spaces are only filler,
        // overwritten on the next line.
        std::string text(random() % 24, ' ');
        for (char& c : text) c = from[random() % from.size()];
        expect_base64_style_agrees(text);
    }
}

// The payloads' usual starts are decided within a few characters.
TEST(Base64ScalarStyle, TypicalPrefixesDecideEarly) {
    // The agreement test would also accept a function that never decides on a prefix. This one
    // demands a decision: in 1234zz the letters after the digits already rule out a number.
    for (const char* start : {"AAAAAAEAAAAC", "AEAcRQAAAAAA", "zzzzzz", "1234zz"})
        EXPECT_EQ(base64_scalar_style(start, false), ScalarStyle::plain) << start;
    // Digits such as 123456 or 0x1F2E may still end as a number or go on as something else, so no
    // answer may be given yet.
    for (const char* start : {"123456", "0x1F2E", "+1e+5e"})
        EXPECT_EQ(base64_scalar_style(start, false), std::nullopt) << start;
}

}  // namespace
}  // namespace krinconv
