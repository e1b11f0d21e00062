/*
 * Tests conversion between seconds since the epoch and packed date and time pairs, the 24-byte
 * file status image, reading and setting that status on real files, path conversion, and the
 * journal. The pairs hold local time, so each conversion test first puts a time zone in force with
 * a TimeZone object, and the file status fixture holds one for UTC. Date and Time below build the
 * expected pairs independently of the functions under test. The file and journal tests run in a
 * temporary directory.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "platform/beneath.h"
#include "platform/journal.h"
#include "platform/os2.h"
#include "tests/support.h"

namespace mktest {
namespace {

// An open descriptor, closed at the end of the scope.
struct Fd {
    // Negative when the open failed; the tests either check it or pass it on, and the destructor
    // skips it.
    int fd;
    // No mode is passed to open, so O_CREAT must not be among the flags.
    explicit Fd(const fs::path& p, int flags = O_RDONLY) : fd(::open(p.c_str(), flags)) {}
    // A copy would close the same descriptor a second time, perhaps after the number had been
    // given to another file.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The day takes the low 5 bits, the month the next 4 and the years since 1980 the top 7, which
// reach to 2107. 15 June 2021 is 15 + 6 * 32 + 41 * 512 = 21199, or 0x52CF.
std::uint16_t Date(unsigned year, unsigned month, unsigned day) {
    return static_cast<std::uint16_t>(day | month << 5 | (year - 1980) << 9);
}
// Seconds are kept in units of two in the low 5 bits, minutes in the next 6 and hours in the top
// 5. 12:34:56 is 28 + 34 * 32 + 12 * 2048 = 25692, or 0x645C.
std::uint16_t Time(unsigned hour, unsigned minute, unsigned second) {
    return static_cast<std::uint16_t>(second / 2 | minute << 5 | hour << 11);
}

struct Moment {
    int year, month, day, hour, minute, second;
};

TEST(FDateFTime, RoundTripInUtc) {
    const TimeZone tz("UTC");
    // The first and last years the pair can hold, a leap day, and a moment in 2038 one second past
    // what a signed 32-bit count of seconds can hold. The seconds are all even, since odd ones
    // would not come back.
    const Moment moments[] = {
        {1980, 1, 1, 0, 0, 0},     {1999, 12, 31, 23, 59, 58}, {2000, 2, 29, 12, 0, 0},
        {2021, 6, 15, 12, 34, 56}, {2038, 1, 19, 3, 14, 8},    {2107, 12, 31, 23, 59, 58},
    };
    for (const Moment& m : moments) {
        const std::int64_t t = UtcSeconds(m.year, m.month, m.day, m.hour, m.minute, m.second);
        // Starting from 1 shows that both values are written, even where midnight makes the
        // expected time 0.
        std::uint16_t fdate = 1, ftime = 1;
        TimeToFDateFTime(t, &fdate, &ftime);
        EXPECT_EQ(fdate, Date(static_cast<unsigned>(m.year), static_cast<unsigned>(m.month),
                              static_cast<unsigned>(m.day)))
            << m.year;
        EXPECT_EQ(ftime, Time(static_cast<unsigned>(m.hour), static_cast<unsigned>(m.minute),
                              static_cast<unsigned>(m.second)))
            << m.year;
        std::int64_t back = 0;
        ASSERT_TRUE(FDateFTimeToTime(fdate, ftime, &back));
        EXPECT_EQ(back, t);
    }
}

TEST(FDateFTime, OddSecondsRoundDown) {
    const TimeZone tz("UTC");
    const std::int64_t t = UtcSeconds(2021, 6, 15, 12, 34, 57);
    std::uint16_t fdate = 0, ftime = 0;
    TimeToFDateFTime(t, &fdate, &ftime);
    std::int64_t back = 0;
    ASSERT_TRUE(FDateFTimeToTime(fdate, ftime, &back));
    // 57 seconds are stored as 28 units of two and come back as 56.
    EXPECT_EQ(back, t - 1);
}

TEST(FDateFTime, LocalTimeOfAnotherZone) {
    // Without the zone's data the C library would typically work in UTC and the expected hours
    // would not match, so the test is skipped.
    if (!HaveTimeZone("Europe/Berlin")) GTEST_SKIP() << "no tzdata for Europe/Berlin";
    const TimeZone tz("Europe/Berlin");
    struct Case {
        std::int64_t utc;
        std::uint16_t fdate, ftime;
    };
    // In the second case the extra hour carries the local time over midnight, so day, month and
    // year all change with it.
    const Case cases[] = {
        // Summer: two hours ahead; winter: one.
        {UtcSeconds(2021, 6, 15, 12, 34, 56), Date(2021, 6, 15), Time(14, 34, 56)},
        {UtcSeconds(2021, 12, 31, 23, 30, 0), Date(2022, 1, 1), Time(0, 30, 0)},
    };
    for (const Case& c : cases) {
        std::uint16_t fdate = 0, ftime = 0;
        TimeToFDateFTime(c.utc, &fdate, &ftime);
        EXPECT_EQ(fdate, c.fdate);
        EXPECT_EQ(ftime, c.ftime);
        std::int64_t back = 0;
        ASSERT_TRUE(FDateFTimeToTime(fdate, ftime, &back));
        EXPECT_EQ(back, c.utc);
    }
}

// Local times convert as mktime converts them, in zones with and without daylight saving time,
// ahead of and behind UTC, whole and half hours; times that a switch skips or repeats are left
// out, since there mktime itself has to guess.
TEST(FDateFTime, LocalTimesConvertAsMktimeDoes) {
    // These zone strings spell out their own rules and need no tzdata. Their sign is the reverse
    // of the usual one: CET-1 is one hour ahead of UTC. The last zone moves its clock by only half
    // an hour.
    for (const char* zone : {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0",
                             "<+0530>-5:30", "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0"}) {
        SCOPED_TRACE(zone);
        const TimeZone tz(zone);
        // Every 7 h 13 min 22 s from 1980 to 2107: every hour of the day and most days of the year.
        for (std::int64_t t = UtcSeconds(1980, 1, 2, 0, 0, 0); t < UtcSeconds(2107, 12, 30, 0, 0, 0);
             t += 7 * 3600 + 13 * 60 + 22) {
            std::uint16_t fdate = 0, ftime = 0;
            TimeToFDateFTime(t, &fdate, &ftime);
            struct tm local{};
            // The pair counts years from 1980 and tm_year from 1900, hence the 80; tm_mon counts
            // from 0, hence the 1 taken off below.
            local.tm_year = (fdate >> 9) + 80;
            local.tm_mon = ((fdate >> 5) & 0x0F) - 1;
            local.tm_mday = fdate & 0x1F;
            local.tm_hour = ftime >> 11;
            local.tm_min = (ftime >> 5) & 0x3F;
            local.tm_sec = (ftime & 0x1F) * 2;
            local.tm_isdst = -1;
            // mktime normalizes the structure it is given, so the hour asked for is kept here. A
            // local time that a switch skips comes back with another hour.
            const struct tm asked = local;
            const time_t expected = mktime(&local);
            // No zone above shifts by more than an hour, so a repeated time has its switch within
            // an hour on one side, and the two UTC offsets then differ.
            const time_t before = expected - 3600, after = expected + 3600;
            struct tm b{}, a{};
            localtime_r(&before, &b);
            localtime_r(&after, &a);
            if (b.tm_gmtoff != a.tm_gmtoff || local.tm_hour != asked.tm_hour) continue;  // near a switch
            std::int64_t got = 0;
            ASSERT_TRUE(FDateFTimeToTime(fdate, ftime, &got)) << t;
            // ASSERT ends the whole test at the first wrong moment; the loop makes over a hundred
            // thousand steps for each zone.
            ASSERT_EQ(got, expected) << t;
        }
    }
}

TEST(FDateFTime, OutsideTheRangeIsZero) {
    const TimeZone tz("UTC");
    // The first and third values lie right at the edges: the last second of 1979 and the first of
    // 2108.
    for (const std::int64_t t : {UtcSeconds(1979, 12, 31, 23, 59, 59), std::int64_t{0},
                                 UtcSeconds(2108, 1, 1, 0, 0, 0), std::int64_t{-1}}) {
        // The 7s prove that zeros are written and not merely left standing.
        std::uint16_t fdate = 7, ftime = 7;
        TimeToFDateFTime(t, &fdate, &ftime);
        EXPECT_EQ(fdate, 0u) << t;
        EXPECT_EQ(ftime, 0u) << t;
    }
}

TEST(FDateFTime, InvalidPairsNameNoMoment) {
    const TimeZone tz("UTC");
    struct Case {
        std::uint16_t fdate, ftime;
    };
    // The bit fields have room for values no clock or calendar shows: 30 units of two make 60
    // seconds, and minute 60 and hour 24 fit as well. Such pairs must be refused, not carried over
    // into the next minute or day.
    const Case cases[] = {
        {0, 0},                                               // day 0, month 0
        {static_cast<std::uint16_t>(Date(2000, 1, 1) & ~0x1Fu), 0},  // day 0
        {static_cast<std::uint16_t>(1 | 13 << 5), 0},        // month 13
        {Date(2000, 1, 1), static_cast<std::uint16_t>(30)},  // 60 seconds
        {Date(2000, 1, 1), static_cast<std::uint16_t>(60 << 5)},
        {Date(2000, 1, 1), static_cast<std::uint16_t>(24 << 11)},
    };
    for (const Case& c : cases) {
        std::int64_t t = 99;
        EXPECT_FALSE(FDateFTimeToTime(c.fdate, c.ftime, &t)) << c.fdate << " " << c.ftime;
    }
}

TEST(FileStatus3, LittleEndianLayout) {
    // The bytes of the fields are numbered in the order of the image, low byte first: 0x0201 must
    // come out as 01 02 and 0x100F0E0D as 0D 0E 0F 10. The image is then 1 to 24, and a swapped or
    // misplaced byte shows at once.
    FILESTATUS3 fs;
    fs.fdateCreation = 0x0201;
    fs.ftimeCreation = 0x0403;
    fs.fdateLastAccess = 0x0605;
    fs.ftimeLastAccess = 0x0807;
    fs.fdateLastWrite = 0x0A09;
    fs.ftimeLastWrite = 0x0C0B;
    fs.cbFile = 0x100F0E0D;
    fs.cbFileAlloc = 0x14131211;
    fs.attrFile = 0x18171615;
    Bytes image(FILESTATUS3_SIZE);
    EncodeFileStatus3(fs, std::span<std::uint8_t, FILESTATUS3_SIZE>(image.data(), FILESTATUS3_SIZE));
    Bytes expected;
    for (std::uint8_t b = 1; b <= 24; ++b) expected.push_back(b);
    EXPECT_EQ(image, expected);

    const FILESTATUS3 back =
        DecodeFileStatus3(std::span<const std::uint8_t, FILESTATUS3_SIZE>(image.data(), FILESTATUS3_SIZE));
    EXPECT_EQ(back.fdateCreation, fs.fdateCreation);
    EXPECT_EQ(back.ftimeLastWrite, fs.ftimeLastWrite);
    EXPECT_EQ(back.cbFile, fs.cbFile);
    EXPECT_EQ(back.cbFileAlloc, fs.cbFileAlloc);
    EXPECT_EQ(back.attrFile, fs.attrFile);
}

// Query and Set pass through the encoded image, as the Dos calls take bytes, so these tests rely
// on the layout checked above.
class FileInfoTest : public InTempDir {
protected:
    FILESTATUS3 Query(const fs::path& p) {
        Fd f(p);
        EXPECT_GE(f.fd, 0);
        // Filled with 0xCC so that a field the query leaves unwritten does not pass for a zero.
        Bytes image(FILESTATUS3_SIZE, 0xCC);
        EXPECT_EQ(DosQueryFileInfo(f.fd, FIL_STANDARD, image.data(), FILESTATUS3_SIZE), NO_ERROR);
        return DecodeFileStatus3(
            std::span<const std::uint8_t, FILESTATUS3_SIZE>(image.data(), FILESTATUS3_SIZE));
    }
    void Set(const fs::path& p, const FILESTATUS3& fs) {
        // Opened for reading only, which still works when the file has lost its write bits, as F
        // has in the second Set of SetTimesAndAttributes.
        Fd f(p);
        // An ASSERT in a helper returns from the helper only; the calling test goes on and its own
        // checks follow.
        ASSERT_GE(f.fd, 0);
        Bytes image(FILESTATUS3_SIZE);
        EncodeFileStatus3(fs, std::span<std::uint8_t, FILESTATUS3_SIZE>(image.data(), FILESTATUS3_SIZE));
        ASSERT_EQ(DosSetFileInfo(f.fd, FIL_STANDARD, image.data(), FILESTATUS3_SIZE), NO_ERROR);
    }
    // Keeps local time equal to UTC for the whole test, so pairs from Date and Time can be
    // compared with UtcSeconds directly.
    TimeZone tz_{"UTC"};
};

TEST_F(FileInfoTest, QueryReportsTimesSizeAndReadOnly) {
    const std::int64_t t = UtcSeconds(2019, 3, 4, 5, 6, 8);
    WriteFile("F", RandomBytes(1234, 1), t, 0444);
    FILESTATUS3 fs = Query("F");
    EXPECT_EQ(fs.fdateLastWrite, Date(2019, 3, 4));
    EXPECT_EQ(fs.ftimeLastWrite, Time(5, 6, 8));
    EXPECT_EQ(fs.fdateLastAccess, Date(2019, 3, 4));
    EXPECT_EQ(fs.ftimeLastAccess, Time(5, 6, 8));
    EXPECT_EQ(fs.cbFile, 1234u);
    struct stat st{};
    ASSERT_EQ(::stat("F", &st), 0);
    // st_blocks counts units of 512 bytes whatever the file system's own block size, and the space
    // taken varies between file systems, so the expected value comes from stat.
    EXPECT_EQ(fs.cbFileAlloc, static_cast<std::uint32_t>(st.st_blocks * 512));
    EXPECT_EQ(fs.attrFile, FILE_READONLY);

    ASSERT_EQ(::chmod("F", 0644), 0);
    EXPECT_EQ(Query("F").attrFile, 0u);
}

TEST_F(FileInfoTest, QueryRefusesOtherLevelsAndShortBuffers) {
    WriteFile("F", {1});
    Fd f("F");
    Bytes image(FILESTATUS3_SIZE);
    EXPECT_EQ(DosQueryFileInfo(f.fd, 2, image.data(), FILESTATUS3_SIZE), ERROR_INVALID_LEVEL);
    // The image takes 24 bytes, so 23 is the longest length that is still too short.
    EXPECT_EQ(DosQueryFileInfo(f.fd, FIL_STANDARD, image.data(), 23), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosQueryFileInfo(f.fd, FIL_STANDARD, nullptr, 24), ERROR_INVALID_PARAMETER);
    EXPECT_NE(DosQueryFileInfo(-1, FIL_STANDARD, image.data(), 24), NO_ERROR);
    EXPECT_EQ(DosSetFileInfo(f.fd, 2, image.data(), FILESTATUS3_SIZE), ERROR_INVALID_LEVEL);
    EXPECT_EQ(DosSetFileInfo(f.fd, FIL_STANDARD, image.data(), 23), ERROR_INVALID_PARAMETER);
}

TEST_F(FileInfoTest, SetTimesAndAttributes) {
    const std::int64_t old = UtcSeconds(2010, 1, 1, 0, 0, 0);
    WriteFile("F", {1, 2, 3}, old, 0640);

    FILESTATUS3 fs;
    fs.fdateLastWrite = Date(2020, 7, 8);
    fs.ftimeLastWrite = Time(9, 10, 12);
    fs.fdateLastAccess = Date(2021, 1, 2);
    fs.ftimeLastAccess = Time(3, 4, 6);
    fs.fdateCreation = Date(1990, 1, 1);  // cannot be set here; must not disturb the rest
    // Only FILE_READONLY shows in the mode: 0640 loses the owner's write bit and becomes 0440, and
    // the other two attributes must not cause an error.
    fs.attrFile = FILE_READONLY | FILE_HIDDEN | FILE_ARCHIVED;
    Set("F", fs);
    EXPECT_EQ(MtimeOf("F"), UtcSeconds(2020, 7, 8, 9, 10, 12));
    EXPECT_EQ(AtimeOf("F"), UtcSeconds(2021, 1, 2, 3, 4, 6));
    EXPECT_EQ(ModeOf("F"), 0440u);

    // A zero pair leaves its time alone; no FILE_READONLY gives the owner write back.
    FILESTATUS3 only;
    only.fdateLastWrite = Date(2022, 2, 2);
    only.ftimeLastWrite = Time(2, 2, 2);
    Set("F", only);
    EXPECT_EQ(MtimeOf("F"), UtcSeconds(2022, 2, 2, 2, 2, 2));
    EXPECT_EQ(AtimeOf("F"), UtcSeconds(2021, 1, 2, 3, 4, 6));
    // Only the owner's write bit returns; the group keeps just its read bit.
    EXPECT_EQ(ModeOf("F"), 0640u);

    FILESTATUS3 none;  // every pair zero
    Set("F", none);
    EXPECT_EQ(MtimeOf("F"), UtcSeconds(2022, 2, 2, 2, 2, 2));
    EXPECT_EQ(AtimeOf("F"), UtcSeconds(2021, 1, 2, 3, 4, 6));
}

TEST_F(FileInfoTest, QueryThenSetRestoresTheSameFile) {
    const std::int64_t t = UtcSeconds(2001, 9, 9, 1, 46, 40);
    WriteFile("A", {1}, t, 0600);
    WriteFile("B", {2}, UtcSeconds(2015, 1, 1, 0, 0, 0), 0644);
    // The status is handed to Set just as it was read, size and allocation included, and Set has
    // to accept it whole.
    const FILESTATUS3 fs = Query("A");
    Set("B", fs);
    EXPECT_EQ(MtimeOf("B"), t);
    EXPECT_EQ(AtimeOf("B"), t);
}

// Only the separators change. A drive prefix stays part of the name, and slashes already there are
// kept.
TEST(HostPath, BackslashesBecomeSlashes) {
    EXPECT_EQ(HostPath(".\\DATA.BIN"), "./DATA.BIN");
    EXPECT_EQ(HostPath("SUB\\DIR\\F"), "SUB/DIR/F");
    EXPECT_EQ(HostPath("a/b"), "a/b");
    EXPECT_EQ(HostPath("C:DATA.BIN"), "C:DATA.BIN");
    EXPECT_EQ(HostPath(""), "");
    EXPECT_EQ(HostPath("\\"), "/");
}

TEST(DosFreeMem, AcceptsNull) { EXPECT_EQ(DosFreeMem(nullptr), NO_ERROR); }

// A journal written a record at a time, as the commit writes its own, is the magic and the
// records one after another, whatever the pieces it went out in (several megabytes here, so
// several pieces), reads back record for record, and is never written over one that is there.
TEST_F(InTempDir, JournalWrittenInPiecesIsTheRecordsInOrder) {
    platform::Root root;
    ASSERT_TRUE(root.Open(Path("").string()));
    const std::string journal = root.Host("journal");
    std::vector<platform::JournalRecord> records;
    const std::string_view magic = "MKJRNL1\n";
    // EncodeJournalRecord appends to this buffer, so after the loop it holds the magic and every
    // record in order, the exact bytes the file must have.
    Bytes expected(magic.begin(), magic.end());
    {
        platform::JournalFile file;
        ASSERT_TRUE(file.Create(root, journal));
        for (int i = 0; i < 3000; ++i) {
            platform::JournalRecord record;
            // Kinds repeat every 7 records, lengths run from 700 to 1599 bytes, and the fill byte
            // follows i, so neighbouring records differ and a lost or swapped one is noticed.
            record.kind = static_cast<std::uint16_t>(0x0100 + i % 7);
            record.payload.assign(static_cast<std::size_t>(700 + i % 900),
                                  static_cast<std::uint8_t>(i));
            platform::EncodeJournalRecord(record, expected);
            ASSERT_TRUE(file.Add(record));
            // The move comes last, because encoding and Add both still read the record.
            records.push_back(std::move(record));
        }
        ASSERT_TRUE(file.Close());
    }
    // Guards the test itself: if the records were made smaller, the journal might go out in one
    // piece and the test would prove less.
    EXPECT_GT(expected.size(), std::size_t{3} << 20);
    EXPECT_EQ(ReadFile(Path("journal")), expected);
    std::vector<platform::JournalRecord> read;
    ASSERT_EQ(platform::ReadJournal(root, journal, &read), platform::JournalState::kRead);
    ASSERT_EQ(read.size(), records.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
        EXPECT_EQ(read[i].kind, records[i].kind);
        EXPECT_EQ(read[i].payload, records[i].payload);
    }
    platform::JournalFile again;
    EXPECT_FALSE(again.Create(root, journal));
    // A refusal alone is not enough, since a Create that emptied the file before failing would
    // have lost the journal; so the bytes are compared again.
    EXPECT_EQ(ReadFile(Path("journal")), expected);
}

}  // namespace
}  // namespace mktest
