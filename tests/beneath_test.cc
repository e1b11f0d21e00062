// Folder handles that cannot lead out: the kernel's openat2 and the part-by-part walk that
// stands in for it agree on every link, and a Root holds the folders it reached.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/beneath.h"
#include "tests/support.h"

namespace {

using mktest::TempDir;
namespace fs = std::filesystem;

// The device and inode of what a descriptor holds, or of a path.
std::pair<dev_t, ino_t> IdOf(int fd) {
    struct stat st{};
    EXPECT_EQ(::fstat(fd, &st), 0);
    return {st.st_dev, st.st_ino};
}
std::pair<dev_t, ino_t> IdOf(const fs::path& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return {st.st_dev, st.st_ino};
}

class Beneath : public ::testing::Test {
protected:
    void SetUp() override {
        // top/ is the root; outside/ lies beside it.
        fs::create_directories(dir_ / "top/lib64/deep");
        fs::create_directories(dir_ / "top/a/b");
        fs::create_directories(dir_ / "outside");
        fs::create_directory_symlink("lib64", dir_ / "top/lib");
        fs::create_directory_symlink("../lib64/deep", dir_ / "top/a/up");
        fs::create_directory_symlink("lib", dir_ / "top/chain");
        fs::create_directory_symlink("../outside", dir_ / "top/out");
        fs::create_directory_symlink("../../outside", dir_ / "top/a/out2");
        fs::create_directory_symlink((dir_ / "top/lib64").string(), dir_ / "top/absolute");
        fs::create_directory_symlink("loop", dir_ / "top/loop");
        ::close(::open((dir_ / "top/file").c_str(), O_CREAT | O_WRONLY, 0644));
        top_ = ::open((dir_ / "top").c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(top_, 0);
    }
    void TearDown() override { ::close(top_); }

    TempDir dir_;
    int top_ = -1;
};

TEST_F(Beneath, TheWalkAndTheKernelAgreeOnEveryLink) {
    const struct {
        const char* path;
        const char* lands;  // below top/, or null when refused
        int error;
    } cases[] = {
        {"", "", 0},
        {"lib64/deep", "lib64/deep", 0},
        {"lib", "lib64", 0},                 // a link that stays inside
        {"lib/deep", "lib64/deep", 0},
        {"a/up", "lib64/deep", 0},           // ".." that stays inside
        {"chain/deep", "lib64/deep", 0},     // a link to a link
        {"out", nullptr, EXDEV},             // a link that leads out
        {"a/out2", nullptr, EXDEV},
        {"absolute", nullptr, EXDEV},        // absolute, even pointing inside
        {"missing/x", nullptr, ENOENT},
        {"file/x", nullptr, ENOTDIR},
        {"loop", nullptr, ELOOP},
    };
    for (const auto& c : cases) {
        for (const bool walk : {false, true}) {
            SCOPED_TRACE(std::string(c.path) + (walk ? " (walk)" : " (openat2)"));
            errno = 0;
            const common::UniqueFd fd(platform::OpenBeneath(top_, c.path, walk));
            if (c.lands == nullptr) {
                EXPECT_FALSE(fd);
                EXPECT_EQ(errno, c.error);
            } else {
                ASSERT_TRUE(fd);
                EXPECT_EQ(IdOf(fd.get()), IdOf(dir_ / "top" / c.lands));
            }
        }
    }
}

TEST_F(Beneath, HostPathsBelowTheRoot) {
    platform::Root here;
    const mktest::CurrentDir in(dir_ / "top");
    ASSERT_TRUE(here.Open("."));
    platform::Root there;
    ASSERT_TRUE(there.Open((dir_ / "top").string() + "/"));
    const std::string named = (dir_ / "top").string();
    const struct {
        platform::Root* root;
        std::string host;
        const char* rel;  // null: not below
    } cases[] = {
        {&here, ".", ""},      {&here, "./a/b", "a/b"}, {&here, "a/b/", "a/b"},
        {&here, "/etc", nullptr}, {&here, "./a/../b", nullptr}, {&here, "a//b", nullptr},
        {&there, named, ""}, {&there, named + "/a", "a"},
        {&there, named + "x/a", nullptr}, {&there, "a", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        std::string rel;
        EXPECT_EQ(c.root->Below(c.host, &rel), c.rel != nullptr);
        if (c.rel != nullptr) {
            EXPECT_EQ(rel, c.rel);
        }
    }
    EXPECT_EQ(here.Host("a/b"), "./a/b");
    EXPECT_EQ(there.Host("a/b"), named + "/a/b");
}

// A folder swapped after it was first reached is not reached again by its old path, and a
// look at every folder held says which one moved.
TEST_F(Beneath, AFolderSwappedMeanwhileIsNoticed) {
    platform::Root root;
    ASSERT_TRUE(root.Open((dir_ / "top").string()));
    const std::string a = (dir_ / "top/a").string();
    const auto held = root.Folder(a);
    ASSERT_TRUE(held);
    std::string moved;
    EXPECT_TRUE(root.Verify(&moved));

    fs::rename(dir_ / "top/a", dir_ / "top/a-real");
    fs::create_directory(dir_ / "top/a");
    // The handle held still leads to the folder it was opened on.
    EXPECT_EQ(IdOf(held->get()), IdOf(dir_ / "top/a-real"));
    EXPECT_FALSE(root.Verify(&moved));
    EXPECT_EQ(moved, a);

    // Once forgotten (this run moved it itself), the path may lead elsewhere.
    root.Forget(a);
    EXPECT_TRUE(root.Verify(&moved));
    ASSERT_TRUE(root.Folder(a));
    EXPECT_EQ(IdOf(root.Folder(a)->get()), IdOf(dir_ / "top/a"));
}

// Nothing is done through a link at the last part of a path, and nothing below a link that
// leads out.
TEST_F(Beneath, OperationsNeverFollowTheirLastPartOrLeaveTheRoot) {
    platform::Root root;
    const mktest::CurrentDir in(dir_ / "top");
    ASSERT_TRUE(root.Open("."));
    ::close(::open((dir_ / "outside/victim").c_str(), O_CREAT | O_WRONLY, 0600));
    fs::create_symlink("../outside/victim", dir_ / "top/evil");
    const timespec times[2] = {{0, 0}, {0, 0}};
    EXPECT_FALSE(root.SetModeAndTimes("./evil", 04777, times, false));
    EXPECT_EQ(root.OpenRead("./evil"), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_FALSE(root.Unlink("./out/victim"));
    EXPECT_EQ(errno, EXDEV);
    EXPECT_FALSE(root.Rename("./file", "./out/file"));
    std::string suffix;
    EXPECT_EQ(root.CreateTemporary("./out/x", &suffix), -1);
    EXPECT_TRUE(fs::exists(dir_ / "outside/victim"));
    EXPECT_EQ(fs::status(dir_ / "outside/victim").permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "outside"), fs::directory_iterator()), 1);
    // The link itself is what is unlinked.
    EXPECT_TRUE(root.Unlink("./evil"));
    EXPECT_TRUE(fs::exists(dir_ / "outside/victim"));
}

TEST_F(Beneath, TimesOfTheFoldersChangedArePutBack) {
    platform::Root root;
    ASSERT_TRUE(root.Open((dir_ / "top").string()));
    const timespec old[2] = {{1000000000, 123}, {1000000000, 456}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "top/a").c_str(), old, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "top").c_str(), old, 0), 0);
    std::string suffix;
    const int fd = root.CreateTemporary((dir_ / "top/a/new").string(), &suffix);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_TRUE(root.Mkdir((dir_ / "top/made").string(), 0755));
    ASSERT_TRUE(root.Unlink((dir_ / "top/a/.mendkit-" ).string() + suffix));
    ASSERT_TRUE(root.Rmdir((dir_ / "top/made").string()));
    root.RestoreTimes();
    for (const char* folder : {"top", "top/a"}) {
        struct stat st{};
        ASSERT_EQ(::stat((dir_ / folder).c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, old[1].tv_sec) << folder;
        EXPECT_EQ(st.st_mtim.tv_nsec, old[1].tv_nsec) << folder;
    }
}

}  // namespace
