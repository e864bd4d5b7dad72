#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "support/parallel.hpp"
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

// Payloads of several pieces, split at and around piece boundaries, on one and on many threads.
TEST(Base64, LargePayloadsMatchOpenSslForAnyThreadCount) {
    std::mt19937 bits(7);
    std::vector<unsigned char> data((3 << 18) * 3 + 5);
    for (auto& b : data) b = static_cast<unsigned char>(bits());
    for (const unsigned threads : {1u, 2u, 4u, 7u}) {
        set_thread_count(threads);
        for (const std::size_t length : {std::size_t{3} << 18, (std::size_t{3} << 18) + 1,
                                         (std::size_t{3} << 19) - 1, data.size()}) {
            std::string expected(base64_length(length) + 1, '\0');
            expected.resize(static_cast<std::size_t>(
                EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()), data.data(),
                                static_cast<int>(length))));
            ASSERT_EQ(base64(std::as_bytes(std::span(data.data(), length))), expected)
                << length << " bytes on " << threads << " threads";
        }
    }
    set_thread_count(0);
}

}  // namespace
}  // namespace krinconv
