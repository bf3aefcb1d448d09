#pragma once
// A workspace over a fresh temporary folder, and small helpers for its tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/fsutil.h"
#include "support/child_process.h"
#include "workspace/fs.h"

namespace kw::workspace {

class WorkspaceFsTest : public ::testing::Test {
protected:
    void SetUp() override { open(Config{dir.path(), 0, {}}); }

    void open(const Config& cfg) {
        auto made = FS::NewFS(cfg);
        ASSERT_TRUE(made.ok()) << made.error().message();
        fs = std::move(*made);
    }

    void put(const std::string& rel, const std::string& content = "") const { dir.write(rel, content); }
    std::string abs(const std::string& rel) const { return dir.file(rel); }
    bool exists(const std::string& rel) const { return std::filesystem::exists(std::filesystem::symlink_status(abs(rel))); }
    std::string contents(const std::string& path) const {
        auto r = read_file(path);
        return r ? *r : "<" + r.error().message() + ">";
    }

    kw::testing::TempDir dir;
    std::unique_ptr<FS> fs;
};

// The error text of a failed result, or "ok".
template <typename R>
std::string outcome(const R& r) {
    return r.ok() ? "ok" : r.error().message();
}

}  // namespace kw::workspace
