/*
 * Checks base64_slice, which writes any stretch of the Base64 text of some bytes, against
 * published vectors and against OpenSSL. One helper asks for the whole text as a single stretch
 * and another has EVP_EncodeBlock produce the expected text; the later tests compare partial
 * stretches with substrings of that. Random input comes from fixed seeds, so a failure repeats on
 * the next run.
 */
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "write/base64.hpp"

namespace krinconv {
namespace {

std::string encoded(std::span<const std::byte> bytes) {
    std::string text(base64_length(bytes.size()), '\0');
    base64_slice(bytes, 0, text.size(), text.data());
    return text;
}

// EVP_EncodeBlock ends its text with a NUL, so the buffer needs one character more than the text.
// It returns the length without that NUL, and the resize cuts the string to it.
std::string reference(const std::vector<unsigned char>& data, std::size_t length) {
    std::string expected(base64_length(length) + 1, '\0');
    expected.resize(static_cast<std::size_t>(EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(expected.data()), data.data(), static_cast<int>(length))));
    return expected;
}

std::vector<unsigned char> random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 bits(seed);
    std::vector<unsigned char> data(size);
    for (auto& b : data) b = static_cast<unsigned char>(bits());
    return data;
}

TEST(Base64, Rfc4648Vectors) {
    const std::pair<std::string_view, const char*> vectors[] = {{"", ""},
                                                                {"f", "Zg=="},
                                                                {"fo", "Zm8="},
                                                                {"foo", "Zm9v"},
                                                                {"foob", "Zm9vYg=="},
                                                                {"fooba", "Zm9vYmE="},
                                                                {"foobar", "Zm9vYmFy"}};
    for (const auto& [plain, expected] : vectors)
        EXPECT_EQ(encoded(std::as_bytes(std::span(plain))), expected);
}

TEST(Base64, MatchesOpenSslAtEveryLength) {
    const std::vector<unsigned char> data = random_bytes(700, 5);
    // Runs through 701 lengths, 0 to 700, so each of the three remainders modulo 3, and with it
    // each form of padding, meets short and long inputs.
    for (std::size_t length = 0; length <= data.size(); ++length)
        ASSERT_EQ(encoded(std::as_bytes(std::span(data.data(), length))), reference(data, length))
            << length;
}

// Every stretch of the text, cut inside groups or at their ends, and the
// padded last group alone, is the same stretch of the whole encoding; nothing
// beyond the stretch is written.
TEST(Base64, EveryStretchIsTheSameStretchOfTheWholeText) {
    const std::vector<unsigned char> data = random_bytes(40, 9);
    // The lengths cover no padding (3, 9), one sign (2, 8) and two (1, 7, 40). 40 bytes make 14
    // groups, 56 characters.
    for (const std::size_t length : {0, 1, 2, 3, 7, 8, 9, 40}) {
        const auto bytes = std::as_bytes(std::span(data.data(), length));
        const std::string whole = reference(data, length);
        for (std::size_t first = 0; first <= whole.size(); ++first)
            for (std::size_t count = 0; first + count <= whole.size(); ++count) {
                // The extra '#' stands just past the stretch. A write one character too far would
                // replace it, and a count of 0 must leave it as it is.
                std::string stretch(count + 1, '#');
                base64_slice(bytes, first, count, stretch.data());
                ASSERT_EQ(stretch, whole.substr(first, count) + "#")
                    << length << " bytes, [" << first << ", " << first + count << ")";
            }
    }
}

TEST(Base64, StretchesOfALargePayloadAtOddPlaces) {
    // 3 << 18 bytes fill 4 << 18 characters exactly, and the 5 more bytes add two groups, 1048584
    // characters in all. 4 << 17 is therefore the start of a group, and 3 more is its last
    // character.
    const std::vector<unsigned char> data = random_bytes((3 << 18) + 5, 7);
    const std::string whole = reference(data, data.size());
    for (const std::size_t first : {std::size_t{0}, std::size_t{1}, std::size_t{4} << 17,
                                    (std::size_t{4} << 17) + 3, whole.size() - 9})
        for (const std::size_t count : {std::size_t{5}, std::size_t{256} << 10}) {
            // Clips the stretch to the text: from 9 characters before the end, the large count
            // takes 9.
            const std::size_t taken = std::min(count, whole.size() - first);
            std::string stretch(taken, '\0');
            base64_slice(std::as_bytes(std::span(data)), first, taken, stretch.data());
            ASSERT_EQ(stretch, whole.substr(first, taken)) << first << " + " << taken;
        }
}

}  // namespace
}  // namespace krinconv
