// The same release folders make the same patch, byte for byte: whatever the number of threads,
// whatever reading the files did to their last access times or the file system to their
// allocation, and however little memory the run had, short of failing with a clear message.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "tests/apply_harness.h"
#include "archive/mendarc.h"
#include "tests/support.h"

namespace mktest {
namespace {

class SameBytes : public ::testing::Test {
  protected:
    void SetUp() override {
        // A program of 300 KB with a few bytes changed (a delta entry), text files alike in
        // both and new ones, enough of them that a dictionary is trained for the new ones.
        for (const char* folder : {"old/bin", "old/doc", "new/bin", "new/doc"})
            fs::create_directories(Path(folder));
        Bytes program = RandomBytes(300u << 10, 23);
        WriteFile(Path("old/bin/app"), program, kWritten);
        for (std::size_t at = 4099; at < program.size(); at += 65521) program[at] ^= 0x3C;
        WriteFile(Path("new/bin/app"), program, kWritten);
        for (const char* side : {"old", "new"})
            WriteText(Path(side) / "README", "the same in both\n");
        for (std::uint32_t i = 0; i < 40; ++i)
            WriteFile(Path("new/doc") / ("page" + std::to_string(i) + ".txt"),
                      TextLike(3000, 100 + i), kWritten);
        for (const char* side : {"old", "new"})
            for (const auto& e : fs::recursive_directory_iterator(Path(side)))
                if (e.is_regular_file()) SetTimes(e.path(), kWritten);
    }

    fs::path Path(const fs::path& p) const { return dir_.path() / p; }

    RunResult Diff(const std::string& output, const std::string& threads,
                   const Limits& limits = {}) const {
        return RunProgram(
            {MENDPACK_PROGRAM, "diff", "old", "new", "-r", "README", "-j", threads, "-o", output},
            dir_.path(), limits);
    }

    // The patch `diff` makes with `threads`, which must succeed.
    Bytes Made(const std::string& threads) const {
        const RunResult r = Diff("made.pat", threads);
        EXPECT_EQ(r.status, 0) << r.err;
        return ReadFile(Path("made.pat"));
    }

    static constexpr std::int64_t kWritten = 1600000000;  // September 2020
    TempDir dir_;
};

// Every file below `dir` gets `change` done to it.
template <typename Change>
void ForEachFile(const fs::path& dir, Change change) {
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) change(e.path());
}

TEST_F(SameBytes, WhateverTheThreadsAccessTimesAndAllocation) {
    const Bytes reference = Made("1");
    // The run shows what it is meant to: a delta entry and a dictionary.
    bool delta = false, dictionary = false;
    for (const RecordAt& r : WalkRecords(reference, PATCHHEADER_SIZE)) {
        delta = delta || r.recordType == REC_DELTA_BASE;
        dictionary = dictionary || r.recordType == REC_DICTIONARY;
    }
    EXPECT_TRUE(delta);
    EXPECT_TRUE(dictionary);

    const std::string processors =
        std::to_string(std::max(1u, std::thread::hardware_concurrency()));
    for (const char* threads : {"4", processors.c_str()})
        EXPECT_EQ(Made(threads), reference) << "-j " << threads;

    // As reading them would on a relatime mount: every input's last access moves on, here to
    // a time ahead that reading does not move again.
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    for (const char* side : {"old", "new"})
        ForEachFile(Path(side), [&now](const fs::path& p) {
            const struct timespec times[2] = {{now.tv_sec + 3 * 86400, 0}, {0, UTIME_OMIT}};
            ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
        });
    EXPECT_EQ(Made("4"), reference) << "after touch -a";

    // More room allocated to unchanged inputs, their lengths as they were.
    bool grown = false;
    for (const fs::path& p :
         {Path("new/bin/app"), Path("new/doc/page3.txt"), Path("old/bin/app")}) {
        const int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0) << p;
        struct stat before {
        }, after{};
        ASSERT_EQ(::fstat(fd, &before), 0);
        const bool done = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 4 << 20) == 0;
        ASSERT_EQ(::fstat(fd, &after), 0);
        ::close(fd);
        if (done && after.st_blocks > before.st_blocks) grown = true;
    }
    // Times set again: allocating may count as a change of the file.
    for (const char* side : {"old", "new"})
        ForEachFile(Path(side), [](const fs::path& p) { SetTimes(p, kWritten); });
    if (grown) {
        EXPECT_EQ(Made("4"), reference) << "after fallocate";
    } else {
        std::printf("the file system here allocates no room ahead: fallocate not shown\n");
    }

    // A copy of the releases, as a build that unpacks or checks them out again has: every file
    // born anew, its contents, modes and times kept.
    for (const char* side : {"old", "new"}) {
        fs::rename(Path(side), Path(std::string(side) + ".before"));
        const RunResult copy =
            RunProgram({"/bin/cp", "-a", std::string(side) + ".before", side}, dir_.path());
        ASSERT_EQ(copy.status, 0) << copy.err;
    }
    EXPECT_EQ(Made("4"), reference) << "from a copy";
}

// The information record stores the last write as the creation and the last access, and the length
// rounded up to 4096 bytes as the allocation, whatever the host says of either.
TEST(StoredStatus, AsTheReleaseHoldsIt) {
    TempDir dir;
    CurrentDir in(dir.path());
    const TimeZone utc("UTC");
    const std::int64_t written = UtcSeconds(2021, 6, 7, 8, 9, 10);
    struct Case {
        const char* name;
        std::size_t length;
        std::uint32_t allocation;
    } const cases[] = {{"EMPTY", 0, 0},
                       {"ONE", 1, 4096},
                       {"BLOCK", 4096, 4096},
                       {"MORE", 4097, 8192},
                       {"LARGE", 70000, 73728}};
    std::vector<std::string> names;
    for (const Case& c : cases) {
        WriteFile(c.name, RandomBytes(c.length, 5), written);
        // A last access that reading leaves alone, years away from the last write, and room
        // allocated ahead where the file system does that.
        const struct timespec times[2] = {{written + 400 * 86400, 0}, {written, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, c.name, times, 0), 0);
        const int fd = ::open(c.name, O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        (void)::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 1 << 20);
        ::close(fd);
        ASSERT_EQ(::utimensat(AT_FDCWD, c.name, times, 0), 0);
        names.push_back(c.name);
    }
    ASSERT_TRUE(BuildArchive("all.arc", names));
    ASSERT_EQ(ArcClose(), 1);

    std::vector<std::array<std::uint8_t, 24>> statuses;
    ArcHeaderInfo header;
    ASSERT_EQ(ArcOpenForReading("all.arc", &header), 1);
    ArcScanReport report;
    ArcScan(
        ARC_SCAN_CHECK, nullptr,
        [](const ArcEntryInfo* e, void* context) {
            auto* seen = static_cast<std::vector<std::array<std::uint8_t, 24>>*>(context);
            seen->emplace_back();
            std::memcpy(seen->back().data(), e->status, 24);
            return 1;
        },
        &statuses, &report);
    ArcClose();
    ASSERT_EQ(statuses.size(), std::size(cases));
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const Bytes image(statuses[i].begin(), statuses[i].end());
        EXPECT_EQ(Load16(image, 8), (41 << 9) | (6 << 5) | 7);   // last write 2021-06-07
        EXPECT_EQ(Load16(image, 10), (8 << 11) | (9 << 5) | 5);  // 08:09:10
        for (const std::size_t at : {0, 4}) {  // creation, last access: the last write
            EXPECT_EQ(Load16(image, at), Load16(image, 8));
            EXPECT_EQ(Load16(image, at + 2), Load16(image, 10));
        }
        EXPECT_EQ(Load32(image, 12), cases[i].length);
        EXPECT_EQ(Load32(image, 16), cases[i].allocation);
    }
}

// Under an address-space limit the run either makes the same bytes or fails, saying that memory
// ran out and leaving no patch: never another sound patch. The limits run from where the
// encoder's tables no longer fit to where everything does.
TEST_F(SameBytes, UnderAMemoryLimitOrNotAtAll) {
    if (harness::UnderAddressSanitizer())
        GTEST_SKIP() << "AddressSanitizer's shadow memory needs the address space";
    const Bytes reference = Made("1");
    const std::string processors =
        std::to_string(std::max(1u, std::thread::hardware_concurrency()));
    std::size_t made = 0, refused = 0;
    for (std::uint64_t mib = 24; mib <= 512; mib += mib < 128 ? 8 : 32) {
        for (const char* threads : {"1", "4", processors.c_str()}) {
            SCOPED_TRACE(std::string("-j ") + threads + " within " + std::to_string(mib) + " MiB");
            fs::remove(Path("limited.pat"));
            const RunResult r = Diff("limited.pat", threads, Limits{.addressSpace = mib << 20});
            if (r.status == 0) {
                ++made;
                EXPECT_EQ(ReadFile(Path("limited.pat")), reference);
            } else {
                ++refused;
                EXPECT_EQ(r.status, 1) << "signal " << r.signal << ": " << r.err;
                EXPECT_NE(r.err.find("out of memory"), std::string::npos) << r.err;
                EXPECT_FALSE(fs::exists(Path("limited.pat")));
            }
        }
    }
    // Both ends were reached: the limits bit, and the largest was enough.
    EXPECT_GT(made, 0u);
    EXPECT_GT(refused, 0u);
}

}  // namespace
}  // namespace mktest
