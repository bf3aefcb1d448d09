#include "base/fsutil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "support/child_process.h"

namespace kw {
namespace {

using testing::TempDir;

mode_t mode_of(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

// Restores the process umask when a test changed it.
struct UmaskScope {
    mode_t old;
    explicit UmaskScope(mode_t m) : old(::umask(m)) {}
    ~UmaskScope() { ::umask(old); }
};

TEST(WriteFileAtomic, ModesOfNewAndExistingFiles) {
    struct Case {
        const char* name;
        FileMode mode;
        mode_t umask;
        int existing;  // -1: no file yet
        mode_t want;
    };
    const Case cases[] = {
        {"new, umask 022", FileMode::kKeepOrUmask, 022, -1, 0644},
        {"new, umask 077", FileMode::kKeepOrUmask, 077, -1, 0600},
        {"new private-if-new", FileMode::kKeepOrPrivate, 022, -1, 0600},
        {"new private", FileMode::kPrivate, 022, -1, 0600},
        {"existing keeps 0640", FileMode::kKeepOrUmask, 022, 0640, 0640},
        {"existing keeps 0664 whatever the umask", FileMode::kKeepOrPrivate, 077, 0664, 0664},
        {"private narrows an existing 0644", FileMode::kPrivate, 022, 0644, 0600},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::string path = dir.file("f.yaml");
        if (c.existing >= 0) {
            dir.write("f.yaml", "old");
            ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(c.existing)), 0);
        }
        {
            UmaskScope scope(c.umask);
            ASSERT_TRUE(write_file_atomic(path, "new", c.mode).ok()) << c.name;
        }
        EXPECT_EQ(mode_of(path), c.want) << c.name;
        EXPECT_EQ(*read_file(path), "new") << c.name;
    }
}

TEST(WriteFileAtomic, RewritesThroughALinkKeepingTheLink) {
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("real").c_str(), 0755), 0);
    dir.write("real/config.yaml", "old");
    ASSERT_EQ(::symlink("real/config.yaml", dir.file("config.yaml").c_str()), 0);

    ASSERT_TRUE(write_file_atomic(dir.file("config.yaml"), "new").ok());
    struct stat st{};
    ASSERT_EQ(::lstat(dir.file("config.yaml").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(*read_file(dir.file("real/config.yaml")), "new");

    // A dangling link gets its target created.
    ASSERT_EQ(::symlink("real/later.yaml", dir.file("later.yaml").c_str()), 0);
    ASSERT_TRUE(write_file_atomic(dir.file("later.yaml"), "made").ok());
    EXPECT_EQ(*read_file(dir.file("real/later.yaml")), "made");
}

TEST(WriteFileAtomic, FailureLeavesNoTemporaryBehind) {
    TempDir dir;
    EXPECT_FALSE(write_file_atomic(dir.file("missing/f"), "x").ok());
    ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0755), 0);
    EXPECT_FALSE(write_file_atomic(dir.file("folder"), "x").ok());  // rename over a folder fails
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) entries += e.exists();
    EXPECT_EQ(entries, 1);
}

TEST(WriteFileAtomic, StaleTemporariesOfAFileAreRemoved) {
    TempDir dir;
    dir.write(".secrets.yaml", "current");
    dir.write(".secrets.yaml.tmp-0123456789ab", "left by a kill");
    dir.write("real.yaml.tmp-0123456789ab", "real's own");
    // Names write_file_atomic never makes stay.
    for (const char* keep : {".secrets.yaml.tmp-0123", ".secrets.yaml.tmp-0123456789AB", ".secrets.yaml.tmp-0123456789abc"})
        dir.write(keep, "user's");
    ASSERT_EQ(::symlink("real.yaml", dir.file("link.yaml").c_str()), 0);

    remove_stale_temp_files(dir.file(".secrets.yaml"));
    remove_stale_temp_files(dir.file("link.yaml"));  // the link's target's temporaries
    remove_stale_temp_files("");
    std::set<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.insert(e.path().filename());
    EXPECT_EQ(left, (std::set<std::string>{".secrets.yaml", ".secrets.yaml.tmp-0123", ".secrets.yaml.tmp-0123456789AB",
                                           ".secrets.yaml.tmp-0123456789abc", "link.yaml"}));
}

TEST(MkdirAll, MakesParentsAndRefusesFiles) {
    TempDir dir;
    EXPECT_TRUE(mkdir_all(dir.file("a/b/c")).ok());
    EXPECT_TRUE(mkdir_all(dir.file("a/b/c/")).ok());
    dir.write("a/file", "x");
    EXPECT_EQ(mkdir_all(dir.file("a/file/d")).error().message(), "mkdir " + dir.file("a/file") + ": not a directory");
}

}  // namespace
}  // namespace kw
