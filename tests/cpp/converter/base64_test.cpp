#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "write/base64.hpp"

namespace krinconv {
namespace {

std::span<const std::byte> bytes_of(std::string_view text) {
    return std::as_bytes(std::span(text));
}

TEST(Base64, Rfc4648Vectors) {
    const std::pair<const char*, const char*> vectors[] = {{"", ""},
                                                           {"f", "Zg=="},
                                                           {"fo", "Zm8="},
                                                           {"foo", "Zm9v"},
                                                           {"foob", "Zm9vYg=="},
                                                           {"fooba", "Zm9vYmE="},
                                                           {"foobar", "Zm9vYmFy"}};
    for (const auto& [plain, encoded] : vectors) EXPECT_EQ(base64(bytes_of(plain)), encoded);
}

TEST(Base64, MatchesOpenSslAtEveryLengthAndAppends) {
    std::mt19937 bits(5);
    std::vector<unsigned char> data(700);
    for (auto& b : data) b = static_cast<unsigned char>(bits());
    for (std::size_t length = 0; length <= data.size(); ++length) {
        std::string expected(base64_length(length) + 1, '\0');
        expected.resize(static_cast<std::size_t>(
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()), data.data(),
                            static_cast<int>(length))));
        std::string text = "key: ";
        append_base64(text, std::as_bytes(std::span(data.data(), length)));
        ASSERT_EQ(text, "key: " + expected) << length;
    }
}

}  // namespace
}  // namespace krinconv
