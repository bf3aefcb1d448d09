// The failing random source below goes through OpenSSL's engine-era hook, the only way
// to make RAND_bytes fail on demand.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "base/ids.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <set>
#include <string>

namespace kw {
namespace {

bool is_lower_hex(const std::string& s) {
    return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(RandomHex, LengthAlphabetAndUniqueness) {
    EXPECT_EQ(random_hex(0), "");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string id = random_hex(8);
        ASSERT_EQ(id.size(), 16u);
        ASSERT_TRUE(is_lower_hex(id)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_EQ(random_hex(32).size(), 64u);
}

int failing_bytes(unsigned char*, int) { return 0; }
int failing_status() { return 0; }

void draw_from_broken_source() {
    static RAND_METHOD broken = {nullptr, failing_bytes, nullptr, nullptr, failing_bytes, failing_status};
    RAND_set_rand_method(&broken);
    random_hex(8);
}

TEST(RandomHexDeathTest, ExitsWhenTheRandomSourceFails) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(draw_from_broken_source(), ::testing::ExitedWithCode(1), "random");
}

TEST(Sha256Hex, KnownDigests) {
    struct Case {
        std::string in;
        const char* hex;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
    };
    for (const auto& c : cases) EXPECT_EQ(sha256_hex(c.in), c.hex);
}

}  // namespace
}  // namespace kw
