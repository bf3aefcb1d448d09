#include "base/ids.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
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

TEST(RandomHex, ForkedChildDrawsOtherIdsThanItsParent) {
    (void)random_hex(1);  // the parent now holds a partly used block the child inherits
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::string id = random_hex(16);
        _exit(::write(fds[1], id.data(), id.size()) == static_cast<ssize_t>(id.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    std::string from_child(32, '\0');
    ssize_t n = ::read(fds[0], from_child.data(), from_child.size());
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_EQ(n, 32);
    EXPECT_NE(random_hex(16), from_child);
}

// Makes the kernel's random source fail for this process (getrandom answers EIO), then
// draws an id.
void draw_from_broken_source() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) _exit(3);
    (void)random_hex(8);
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
