// The helpers every layer shares: the names of the temporaries keep their form, folding
// touches ASCII letters only, the thread-count policy answers within its bounds and the same
// again when asked with its own answer, and the pools hand out every part once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/name_set.h"
#include "common/names.h"
#include "common/temp_names.h"
#include "common/thread_pool.h"
#include "common/unique_fd.h"

namespace {

// TempBeside keeps everything up to and including the last slash and puts the temporary's name in
// place of the rest. A bare name therefore yields a bare temporary, and a file in the root keeps
// its leading slash.
TEST(TempNames, KeepTheirForm) {
    EXPECT_EQ(common::TempName("Ab3xY9"), ".mendkit-Ab3xY9");
    const common::TempSuffix suffix = common::ToTempSuffix("Ab3xY9");
    EXPECT_EQ(common::TempBeside("sub/dir/FILE.DAT", suffix), "sub/dir/.mendkit-Ab3xY9");
    EXPECT_EQ(common::TempBeside("FILE.DAT", suffix), ".mendkit-Ab3xY9");
    EXPECT_EQ(common::TempBeside("/FILE.DAT", suffix), "/.mendkit-Ab3xY9");
    // A suffix taken from a longer name keeps six characters and its NUL.
    EXPECT_EQ(std::string(common::ToTempSuffix("123456789").data()), "123456");
}

// The accepted form is the prefix, exactly six ASCII letters or digits, then nothing or a
// lower-case ".old". The journal and stage names share the prefix and stay out by length alone:
// "journal" has seven letters and "stage" five. A new fixed name of six letters or digits would be
// taken for a temporary.
TEST(TempNames, RecogniseOnlyTemporaries) {
    const struct {
        const char* name;
        bool temporary;
    } cases[] = {
        {".mendkit-abc123", true},       {".mendkit-ABCxyz.old", true}, {".mendkit-000000", true},
        {".mendkit-abc12", false},        // five characters
        {".mendkit-abc12_", false},       // not a letter or digit
        {".mendkit-abc1234", false},      // seven
        {".mendkit-abc123.old2", false},  // more behind ".old"
        {".mendkit-abc123.OLD", false},  {".mendkit-journal", false},   {".mendkit-stage", false},
        {"mendkit-abc123", false},       {".Mendkit-abc123", false},    {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(common::IsTemporaryName(c.name), c.temporary) << c.name;
    // The prefix test is the looser one: it accepts the journal, which IsTemporaryName rejects
    // above. The dash belongs to the prefix, so ".mendkit" by itself does not match.
    EXPECT_TRUE(common::HasTempPrefix(".mendkit-journal"));
    EXPECT_FALSE(common::HasTempPrefix(".mendkit"));
}

TEST(TempNames, SourceMakesNamesThatAreRecognised) {
    common::TempSuffixSource source;
    std::set<std::string> seen;
    // More than one pool of random bytes.
    for (int i = 0; i < 200; ++i) {
        std::string chosen;
        ASSERT_TRUE(source.Next(&chosen));
        ASSERT_EQ(chosen.size(), common::kTempSuffixLength);
        EXPECT_TRUE(common::IsTemporaryName(common::TempName(chosen))) << chosen;
        seen.insert(chosen);
    }
    // A chance repeat is tolerated, up to nine in 200 draws, but a source stuck on one name or
    // cycling through a few falls short.
    EXPECT_GT(seen.size(), 190u);
}

TEST(Names, FoldAsciiLettersOnly) {
    EXPECT_EQ(common::Folded("readme.txt"), "README.TXT");
    // The bytes next to the letters ('@' '[' '`' '{') and every byte above 0x7F stay as they are.
    EXPECT_EQ(common::Folded("@az[`{\xE4\xC4z"), "@AZ[`{\xE4\xC4Z");
    EXPECT_TRUE(common::SameNameFolded("Sub\\File.Dat", "SUB\\FILE.DAT"));
    // 0xE4 and 0xC4 differ only in bit 0x20, just as 'a' and 'A' do, and so do '`' (0x60) and '@'
    // (0x40). A fold that cleared that bit without first checking for a letter would make each
    // pair equal.
    EXPECT_FALSE(common::SameNameFolded("\xE4", "\xC4"));
    EXPECT_FALSE(common::SameNameFolded("`", "@"));
    EXPECT_FALSE(common::SameNameFolded("abc", "abcd"));
    EXPECT_TRUE(common::SameNameFolded("", ""));
}

TEST(Names, ControlBytes) {
    // Where char is signed, the values from 0x80 up become negative in the cast. They must still
    // not count as lying below 0x20, so the whole byte range is walked.
    for (int c = 0; c < 256; ++c)
        EXPECT_EQ(common::IsControl(static_cast<char>(c)), c < 0x20 || c == 0x7F) << c;
    // The length is given because a string built from the bare literal would stop at the NUL and
    // hold no control byte at all.
    EXPECT_TRUE(common::HasControl(std::string("a\0b", 3)));
    EXPECT_TRUE(common::HasControl("name\x7F"));
    EXPECT_FALSE(common::HasControl("name \xFF~"));
}

// The packed set keeps every name whole however many there are and however long (a name
// longer than a block, names that fill one to its end), compares them folded or exactly as
// asked, and keeps the spelling met first.
TEST(NameSet, KeepsNamesWholeAndComparesThemAsAsked) {
    // A set built without an argument folds case. The second Add is refused as a duplicate, and
    // Find then returns the first spelling, whichever spelling is asked for.
    common::NameSet folded;
    EXPECT_TRUE(folded.Add("dir/ReadMe.TXT"));
    EXPECT_FALSE(folded.Add("DIR/readme.txt"));
    ASSERT_NE(folded.Find("dir/README.txt"), nullptr);
    EXPECT_EQ(*folded.Find("dir/README.txt"), "dir/ReadMe.TXT");
    // One character short of a kept name: a lookup has to compare lengths as well as the bytes in
    // common.
    EXPECT_EQ(folded.Find("dir/readme.tx"), nullptr);
    // Only ASCII letters fold.
    EXPECT_TRUE(folded.Add("\xc3\xa9"));
    EXPECT_FALSE(folded.Contains("\xc3\x89"));

    common::NameSet exact(false);
    EXPECT_TRUE(exact.Add("a/B"));
    EXPECT_TRUE(exact.Add("a/b"));
    EXPECT_FALSE(exact.Add("a/B"));

    // The running number makes each name distinct, so every Add below must report a new one. The
    // empty string is a valid name too, and is found again like the others.
    std::vector<std::string> names;
    for (int i = 0; i < 40000; ++i)
        names.push_back("folder" + std::to_string(i % 97) + "/file-" + std::to_string(i));
    names.push_back(std::string(70000, 'x'));  // longer than a block
    names.push_back("");
    for (const std::string& name : names) EXPECT_TRUE(exact.Add(name)) << name.size();
    // The lookups wait until everything is added, so a name damaged or lost while the set grew
    // would show here.
    for (const std::string& name : names) {
        const std::string_view* kept = exact.Find(name);
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(*kept, name);
    }
    // Clear takes the same choice as the constructor: the set comes back empty and now folds,
    // which is why "a/b" can be added again and then answers to "A/B".
    exact.Clear(true);
    EXPECT_FALSE(exact.Contains("a/b"));
    EXPECT_TRUE(exact.Add("a/b"));
    EXPECT_TRUE(exact.Contains("A/B"));
}

TEST(Endian, LittleEndianWhateverTheHost) {
    std::uint8_t b[8];
    le::Store64(b, 0x0807060504030201ull);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(b[i], i + 1);
    EXPECT_EQ(le::Load16(b), 0x0201);
    // Bytes 4 to 7 hold 05 06 07 08, and the lowest address is the least significant, hence
    // 0x08070605.
    EXPECT_EQ(le::Load32(b + 4), 0x08070605u);
    EXPECT_EQ(le::Load64(b), 0x0807060504030201ull);
    le::Store16(b, 0xFFFE);
    // The value goes in as 01 00 00 80 at b[2] to b[5], right behind the two bytes of the 16-bit
    // store. The offset of two also means the address need not be a multiple of four.
    le::Store32(b + 2, 0x80000001u);
    EXPECT_EQ(b[0], 0xFE);
    EXPECT_EQ(b[1], 0xFF);
    EXPECT_EQ(b[2], 0x01);
    EXPECT_EQ(b[5], 0x80);
}

TEST(ThreadPolicy, StaysWithinItsBounds) {
    const unsigned byDefault = common::ThreadsFor(0);
    EXPECT_GE(byDefault, 1u);
    EXPECT_LE(byDefault, common::kMaxThreads);
    EXPECT_EQ(common::ThreadsFor(1), 1u);
    EXPECT_LE(common::ThreadsFor(1000), common::kMaxThreads);
    // Zero asks for the default rather than for no threads, so only the other requests cap the
    // answer.
    for (unsigned asked = 0; asked <= 64; ++asked) {
        const unsigned got = common::ThreadsFor(asked);
        EXPECT_GE(got, 1u);
        if (asked != 0) {
            EXPECT_LE(got, asked);
        }
        // What was given, asked for again, is given again: callers pass it on.
        EXPECT_EQ(common::ThreadsFor(got), got) << asked;
    }
    // What this machine grants at the ceiling may be less than kMaxThreads, so the unbounded cases
    // below are compared with this value and not with the constant.
    const unsigned all = common::ThreadsFor(common::kMaxThreads);
    // No parts, and further down no memory, still give one thread: a caller can always run its
    // work on the answer.
    EXPECT_EQ(common::ThreadsFor(common::kMaxThreads, {.parts = 0}), 1u);
    EXPECT_EQ(common::ThreadsFor(common::kMaxThreads, {.parts = 1}), 1u);
    EXPECT_EQ(common::ThreadsFor(common::kMaxThreads, {.parts = 1000}), all);
    EXPECT_EQ(common::ThreadsFor(common::kMaxThreads, {.memory = 0, .perThread = 10}), 1u);
    // 25 units at 10 per thread pay for two whole threads. The minimum covers a machine that
    // grants only one in the first place.
    EXPECT_EQ(common::ThreadsFor(common::kMaxThreads, {.memory = 25, .perThread = 10}),
              std::min(all, 2u));
    // Without a size per thread, memory bounds nothing.
    EXPECT_EQ(common::ThreadsFor(common::kMaxThreads, {.memory = 0}), all);
}

TEST(ThreadPool, PartsCoverTheWorkOnceInAFixedDivision) {
    for (const std::size_t count : {0u, 1u, 7u, 100u}) {
        for (const unsigned threads : {1u, 3u, 8u, 200u}) {
            std::vector<std::atomic<int>> hits(count);
            // Each part writes only its own slot, so plain pairs do without a lock. There are
            // never more parts than threads asked for, so the index stays inside.
            std::vector<std::pair<std::size_t, std::size_t>> ranges(threads, {0, 0});
            std::atomic<std::size_t> calls{0};
            common::ForEachPart(count, threads,
                                [&](std::size_t i, std::size_t begin, std::size_t end) {
                                    ranges[i] = {begin, end};
                                    for (std::size_t j = begin; j < end; ++j) ++hits[j];
                                    ++calls;
                                });
            for (std::size_t j = 0; j < count; ++j)
                EXPECT_EQ(hits[j], 1) << count << " " << threads;
            // There are no more parts than items, but at least one: 7 items on 200 threads make 7
            // parts, and no items still make one call with the empty range 0 to 0. Part i runs
            // from count * i / parts to count * (i + 1) / parts, so 7 items on 3 threads split
            // into 0-2, 2-4 and 4-7, each end exclusive.
            const std::size_t parts =
                std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(count, 1));
            EXPECT_EQ(calls, parts);
            for (std::size_t i = 0; i < parts; ++i)
                EXPECT_EQ(ranges[i], std::make_pair(count * i / parts, count * (i + 1) / parts));
        }
    }
}

TEST(ThreadPool, KeptThreadsRunEveryJobAndReportMemoryRunningShort) {
    std::vector<std::atomic<int>> hits(500);
    for (int batch = 0; batch < 3; ++batch)
        common::ForEachOnKeptThreads(hits.size(), 3, [&](std::size_t i) { ++hits[i]; });
    for (const auto& h : hits) EXPECT_EQ(h, 3);
    std::atomic<int> done{0};
    // The exception is thrown inside one item and has to reach the caller, but only once the other
    // 49 items have run. Returning sooner would also leave the lambda using locals that are gone.
    EXPECT_THROW(common::ForEachOnKeptThreads(50, 3,
                                              [&](std::size_t i) {
                                                  if (i == 17) throw std::bad_alloc();
                                                  ++done;
                                              }),
                 std::bad_alloc);
    // The others ran all the same.
    EXPECT_EQ(done, 49);
}

// The queue needs a Run method and a done flag from its job type. Run leaves the flag alone, so it
// is the queue that sets it, and output may be read only after Wait.
struct CountingJob {
    bool done = false;
    int input = 0, output = 0;
    void Run() { output = input * input; }
};

TEST(ThreadPool, JobQueueFinishesWhatTheProducerWaitsFor) {
    std::vector<CountingJob> jobs(300);
    {
        // Submit takes a pointer, so the vector gets its full size before the queue exists and
        // outlives it. Growing it while jobs are queued would leave those pointers dangling.
        common::JobQueue<CountingJob> queue(4, 8);
        // The second round reuses jobs already finished once, with each input raised by one. Job 5
        // must then give 36; a Wait satisfied by the first round's flag could leave 25.
        for (int round = 0; round < 2; ++round) {
            for (std::size_t i = 0; i < jobs.size(); ++i) {
                jobs[i].input = static_cast<int>(i) + round;
                queue.Submit(&jobs[i]);
            }
            for (std::size_t i = 0; i < jobs.size(); ++i) {
                queue.Wait(&jobs[i]);
                ASSERT_TRUE(jobs[i].done);
                EXPECT_EQ(jobs[i].output, jobs[i].input * jobs[i].input);
            }
        }
        // Jobs left queued when it goes are finished before it is.
        for (std::size_t i = 0; i < 10; ++i) queue.Submit(&jobs[i]);
    }
    for (std::size_t i = 0; i < 10; ++i) EXPECT_TRUE(jobs[i].done);
}

// F_GETFD only reads the descriptor's flags, so asking changes nothing. EBADF alone means closed;
// a failure for another reason counts as open.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

TEST(Owners, CloseOnceWhenTheyGo) {
    int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        common::UniqueFd a(raw);
        common::UniqueFd b(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), raw);
        common::UniqueFd c(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        // The number is noted before the assignment, since c.get() answers with raw afterwards.
        const int other = c.get();
        c = std::move(b);  // the descriptor c held is closed
        EXPECT_FALSE(IsOpen(other));
        EXPECT_TRUE(IsOpen(raw));
    }
    // Ownership went from a to b to c, so c alone closes the descriptor at the end of the scope.
    // The check comes before the next open, which may reuse the number.
    EXPECT_FALSE(IsOpen(raw));
    raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    common::UniqueFd kept(raw);
    // Release hands the descriptor back without closing it and leaves the owner empty, so the test
    // must close it itself.
    EXPECT_EQ(kept.Release(), raw);
    EXPECT_TRUE(IsOpen(raw));
    ::close(raw);
    int listing = -1;
    {
        const common::UniqueDir d(::opendir("/"));
        ASSERT_TRUE(d);
        // The stream owns its descriptor, and closing the stream closes that too. The number has
        // to be taken while the stream is alive.
        listing = ::dirfd(d.get());
        EXPECT_TRUE(IsOpen(listing));
    }
    EXPECT_FALSE(IsOpen(listing));
}

}  // namespace
