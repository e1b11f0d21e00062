// The current archive and the patch header.
#include <gtest/gtest.h>

#include "archive/mendarc.h"
#include "platform/os2.h"
#include "tests/support.h"

namespace mktest {
namespace {

// Fixture for the patch header tests. SetUp puts a reference REF and a payload F into the
// temporary directory. The tests then build patches with ArcOpenPatch in create mode, edit the
// header bytes or the reference on disk, and reopen with Apply. The library keeps one current
// archive for the whole process, so a successful open leaves state that ArcExtractEntry and
// ArcClose act on. Failure cases therefore also check NoneOpen.
class PatchHeader : public InTempDir {
protected:
    void SetUp() override {
        WriteFile("REF", ToBytes("reference version one"));
        // NoneOpen relies on F being there: if F were missing, ArcAddFile could refuse it for that
        // reason alone and the check would prove nothing.
        WriteFile("F", ToBytes("payload"));
    }
    // Expected checksums come from the library's own CrcBuffer, so these tests pin which content
    // is summed and where it is stored, not the algorithm itself.
    static std::uint32_t Crc(const Bytes& b) {
        return CrcBuffer(b.data(), static_cast<std::uint32_t>(b.size()));
    }
    // On PATCH_OK the patch stays open as the current archive, ready for ArcExtractEntry.
    static int Apply(const char* patch) {
        return ArcOpenPatch(patch, ARC_APPLY, nullptr, nullptr, nullptr);
    }
    // No archive is open when ArcAddFile refuses even an existing file.
    static bool NoneOpen() { return ArcAddFile("F") == 0; }
};

TEST_F(PatchHeader, CreateWritesExactHeader) {
    ASSERT_TRUE(BuildPatch("P", {"REF"}, {}));
    const Bytes p = ReadFile("P");
    ASSERT_EQ(p.size(), PATCHHEADER_SIZE);
    // Starting from zeros makes the comparison cover the padding behind the name and the two
    // unused checksum slots as well.
    Bytes expected(PATCHHEADER_SIZE, 0);
    std::copy_n("REF", 3, expected.begin());
    // The name field takes bytes 0 to 259, so the first checksum sits at 260 and the others follow
    // at 264 and 268, ending the header at 272.
    Store32(expected, 260, Crc(ToBytes("reference version one")));
    EXPECT_EQ(p, expected);
}

TEST_F(PatchHeader, CreateStoresEveryReference) {
    WriteFile("R2", ToBytes("two"));
    WriteFile("R3", ToBytes("three"));
    ASSERT_TRUE(BuildPatch("P", {"REF", "R2", "R3"}, {}));
    const Bytes p = ReadFile("P");
    EXPECT_EQ(Load32(p, 260), Crc(ToBytes("reference version one")));
    EXPECT_EQ(Load32(p, 264), Crc(ToBytes("two")));
    EXPECT_EQ(Load32(p, 268), Crc(ToBytes("three")));

    // A later header carries nothing of this one.
    ASSERT_TRUE(BuildPatch("Q", {"R2"}, {}));
    const Bytes q = ReadFile("Q");
    EXPECT_EQ(Bytes(q.begin(), q.begin() + 3), (Bytes{'R', '2', 0}));
    // Counts from the terminator at offset 2 to the end of the name field: 260 - 2 = 258 bytes,
    // all of which must be zero. A leftover "F" from the longer name REF would make it 257.
    EXPECT_EQ(std::count(q.begin() + 2, q.begin() + 260, 0), 258);
    EXPECT_EQ(Load32(q, 264), 0u);
    EXPECT_EQ(Load32(q, 268), 0u);
}

// The checksum of the reference on disk may equal that of any slot. With REF holding "two", the
// match is at offset 264, although the stored name belongs to the first reference.
TEST_F(PatchHeader, MatchInAnySlot) {
    WriteFile("R2", ToBytes("two"));
    WriteFile("R3", ToBytes("three"));
    ASSERT_TRUE(BuildPatch("P", {"REF", "R2", "R3"}, {"F"}));
    // The reference on disk is what refPath names: REF. Give it each accepted content.
    for (const char* content : {"reference version one", "two", "three"}) {
        WriteFile("REF", ToBytes(content));
        EXPECT_EQ(Apply("P"), PATCH_OK) << content;
        EXPECT_EQ(ArcExtractEntry(nullptr, ".\\", nullptr), 1) << content;
        ArcClose();
    }
    WriteFile("REF", ToBytes("four"));
    EXPECT_EQ(Apply("P"), PATCH_ERR_VERSION);
    EXPECT_TRUE(NoneOpen());
}

// With one reference the slots at 264 and 268 stay zero, and the checksum of no bytes is zero too,
// so an emptied REF is accepted although its content is not what the patch was built from.
TEST_F(PatchHeader, EmptyReferenceMatchesZeroSlot) {
    ASSERT_TRUE(BuildPatch("P", {"REF"}, {}));
    WriteFile("REF", {});
    EXPECT_EQ(Apply("P"), PATCH_OK);
}

// A reference that is absent is reported differently from one with the wrong content, which gives
// PATCH_ERR_VERSION.
TEST_F(PatchHeader, MissingReferenceIsIncomplete) {
    ASSERT_TRUE(BuildPatch("P", {"REF"}, {}));
    fs::remove("REF");
    EXPECT_EQ(Apply("P"), PATCH_ERR_INCOMPLETE);
    EXPECT_TRUE(NoneOpen());
}

TEST_F(PatchHeader, ExactlyHeaderLengthOpensAtItsEnd) {
    ASSERT_TRUE(BuildPatch("P", {"REF"}, {}));
    ASSERT_EQ(Apply("P"), PATCH_OK);
    // ArcExtractEntry returns 0 both at the end and on failure; ArcExtractResult tells them apart,
    // here as ARC_NO_ENTRY.
    EXPECT_EQ(ArcExtractEntry(nullptr, ".\\", Progress::Record), 0);
    EXPECT_EQ(ArcExtractResult(), ARC_NO_ENTRY);
    EXPECT_TRUE(Progress::Names().empty());
}

TEST_F(PatchHeader, DamagedHeaders) {
    struct Case {
        const char* what;
        std::function<void()> damage;
        int expected;
    };
    // The expected codes follow the stage that refuses: a short header or unterminated name gives
    // PATCH_ERR_OPEN, an empty name PATCH_ERR_INCOMPLETE, and a readable reference matching no
    // slot PATCH_ERR_VERSION. F exists, so naming it reaches the checksum comparison. Offset 263
    // is the last byte of the first checksum.
    const Case cases[] = {
        {"271 bytes", [] { TruncateTo("P", 271); }, PATCH_ERR_OPEN},
        {"empty file", [] { TruncateTo("P", 0); }, PATCH_ERR_OPEN},
        {"empty refPath", [] { Overwrite("P", 0, {0}); }, PATCH_ERR_INCOMPLETE},
        {"refPath without its NUL", [] { Overwrite("P", 0, Bytes(260, 'A')); }, PATCH_ERR_OPEN},
        {"refPath names another file", [] { Overwrite("P", 0, {'F', 0}); }, PATCH_ERR_VERSION},
        {"checksum changed", [] { Overwrite("P", 263, {0x5A}); }, PATCH_ERR_VERSION},
    };
    for (const Case& c : cases) {
        // Built anew for each case, because the damage is done to P in place.
        ASSERT_TRUE(BuildPatch("P", {"REF"}, {"F"}));
        c.damage();
        EXPECT_EQ(Apply("P"), c.expected) << c.what;
        EXPECT_TRUE(NoneOpen()) << c.what;
    }
}

TEST_F(PatchHeader, UnopenablePatch) {
    fs::create_directory("DIR");
    for (const char* name : {"MISSING", "", "NO\\SUCH\\P"}) {
        EXPECT_EQ(Apply(name), PATCH_ERR_OPEN) << name;
    }
    EXPECT_EQ(Apply(nullptr), PATCH_ERR_OPEN);
    EXPECT_EQ(Apply("DIR"), PATCH_ERR_OPEN);  // reads as fewer than 272 bytes
    EXPECT_TRUE(NoneOpen());
}

TEST_F(PatchHeader, CreateWithUnreadableReferenceLeavesEmptyFile) {
    struct Case {
        const char* what;
        const char *ref1, *ref2, *ref3;
    };
    const Case cases[] = {
        {"no first name", nullptr, nullptr, nullptr},
        {"empty first name", "", nullptr, nullptr},
        {"missing first", "MISSING", nullptr, nullptr},
        {"missing second", "REF", "MISSING", nullptr},
        {"missing third", "REF", "REF", "MISSING"},
    };
    for (const Case& c : cases) {
        // Old content makes the size check below meaningful: a length of 0 shows that creating
        // truncates the file even when a reference then fails.
        WriteFile("P", ToBytes("an older file of this name"));
        EXPECT_EQ(ArcOpenPatch("P", ARC_CREATE, c.ref1, c.ref2, c.ref3), PATCH_ERR_INCOMPLETE)
            << c.what;
        EXPECT_TRUE(NoneOpen()) << c.what;
        EXPECT_EQ(fs::file_size("P"), 0u) << c.what;
    }
}

TEST_F(PatchHeader, ReferenceNameLengthLimit) {
    // Real files whose names are 259 and 260 characters long, so that only the length decides.
    const std::string dir(200, 'd');
    fs::create_directory(dir);
    for (const std::size_t length : {259u, 260u}) {
        // The directory takes 200 characters and the separator one, leaving 58 for the file name
        // at length 259 and 59 at 260.
        const std::string name = dir + "\\" + std::string(length - dir.size() - 1, 'r');
        ASSERT_EQ(name.size(), length);
        WriteFile(HostPath(name), ToBytes("x"));
        const int rc = ArcOpenPatch("P", ARC_CREATE, name.c_str(), nullptr, nullptr);
        if (length == 259) {
            EXPECT_EQ(rc, PATCH_OK);
            ArcClose();
            const Bytes p = ReadFile("P");
            ASSERT_EQ(p.size(), PATCHHEADER_SIZE);
            EXPECT_EQ(std::string(p.begin(), p.begin() + 259), name);
            // 259 characters and the terminator exactly fill the 260-byte field, which is why 260
            // characters are refused.
            EXPECT_EQ(p[259], 0);
            EXPECT_EQ(Apply("P"), PATCH_OK);
        } else {
            EXPECT_NE(rc, PATCH_OK);
            EXPECT_TRUE(NoneOpen());
        }
    }
}

TEST_F(PatchHeader, CreateThenApplyRoundTrip) {
    ASSERT_TRUE(BuildPatch("SUB.P", {"REF"}, {"F"}));
    EXPECT_EQ(Apply("SUB.P"), PATCH_OK);
    // With F gone, the content read back below can only come from the patch.
    fs::remove("F");
    EXPECT_EQ(ArcExtractEntry(nullptr, ".\\", nullptr), 1);
    EXPECT_EQ(ReadFile("F"), ToBytes("payload"));
}

class CurrentArchive : public PatchHeader {};

TEST_F(CurrentArchive, OpenWhileOpenClosesThePrevious) {
    // Times that reading does not change, so that both archives store the same status of F.
    WriteFileWithSteadyTimes("F", ToBytes("payload"));
    ASSERT_EQ(ArcOpen("A", ARC_CREATE), 1);
    ASSERT_EQ(ArcAddFile("F"), 1);
    // A second open, successful, writes out the first archive.
    ASSERT_EQ(ArcOpen("B", ARC_CREATE), 1);
    ASSERT_EQ(ArcAddFile("F"), 1);
    // A failing open closes too, and leaves none open.
    EXPECT_EQ(ArcOpen("MISSING", ARC_READ), 0);
    EXPECT_TRUE(NoneOpen());
    // A was never closed explicitly, so its equality with B shows that the second open flushed it
    // completely.
    EXPECT_EQ(ReadFile("A"), ReadFile("B"));

    ASSERT_EQ(ArcOpen("A", ARC_READ), 1);
    EXPECT_EQ(ArcOpenPatch("MISSING", ARC_APPLY, nullptr, nullptr, nullptr), PATCH_ERR_OPEN);
    // A is readable and holds an entry, so ARC_NOT_OPEN here means the failed patch open closed
    // it.
    EXPECT_EQ(ArcExtractEntry(nullptr, ".\\", nullptr), 0);
    EXPECT_EQ(ArcExtractResult(), ARC_NOT_OPEN);
}

TEST_F(CurrentArchive, CloseTwiceIsHarmless) {
    ASSERT_EQ(ArcOpen("A", ARC_CREATE), 1);
    EXPECT_EQ(ArcClose(), 1);
    EXPECT_EQ(ArcClose(), 1);
    // A plain archive has no header, so one without entries is an empty file, unlike a patch,
    // which has at least its 272 header bytes.
    EXPECT_EQ(fs::file_size("A"), 0u);
}

TEST_F(CurrentArchive, OpenMissingForReading) {
    EXPECT_EQ(ArcOpen("MISSING", ARC_READ), 0);
    EXPECT_EQ(ArcOpen("", ARC_READ), 0);
    EXPECT_EQ(ArcOpen(nullptr, ARC_CREATE), 0);
    EXPECT_EQ(ArcExtractEntry(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(ArcExtractResult(), ARC_NOT_OPEN);
    EXPECT_FALSE(fs::exists("MISSING"));
}

// /dev/full accepts the open and fails every write that reaches it.
class WriteFailure : public PatchHeader {
protected:
    void SetUp() override {
        // The base must run first, as the tests need REF and F.
        PatchHeader::SetUp();
        if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    }
};

// The header has to reach the device before ArcOpenPatch returns, so the failure shows at the
// open. ArcOpen writes no header and succeeds on the same device in the tests below.
TEST_F(WriteFailure, PatchHeaderThatCannotBeWritten) {
    EXPECT_EQ(ArcOpenPatch("/dev/full", ARC_CREATE, "REF", nullptr, nullptr), PATCH_ERR_OPEN);
    EXPECT_TRUE(NoneOpen());
}

TEST_F(WriteFailure, CloseReportsLostData) {
    ASSERT_EQ(ArcOpen("/dev/full", ARC_CREATE), 1);
    ASSERT_EQ(ArcAddFile("F"), 1);  // still buffered
    EXPECT_EQ(ArcClose(), 0);
    EXPECT_EQ(ArcClose(), 1);  // nothing open any more
}

TEST_F(WriteFailure, AddingMoreThanTheBufferFails) {
    // Random bytes hardly compress, so 1048576 of them overflow the output buffer and the write
    // fails during ArcAddFile, not first at the close.
    WriteFile("BIG", RandomBytes(1 << 20, 5));
    ASSERT_EQ(ArcOpen("/dev/full", ARC_CREATE), 1);
    EXPECT_EQ(ArcAddFile("BIG"), 0);
    // The failed add leaves the archive open: closing with none open would return 1.
    EXPECT_EQ(ArcClose(), 0);
}

}  // namespace
}  // namespace mktest
