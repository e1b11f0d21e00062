// Archives held by handle: each owns its stream, its dictionary and its bases, so that several
// are open at once, and answers every call with a status; callbacks belong to the call.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/mendarc.h"
#include "platform/os2.h"
#include "compress/pak.h"
#include "tests/support.h"

namespace {

using arc::ArcCode;
using mktest::Bytes;
using mktest::TempDir;

// Files of text whose dictionaries differ with their seeds: a block compressed with one
// dictionary does not expand to its bytes with the other.
struct Release {
    std::vector<std::filesystem::path> files;
    std::vector<Bytes> contents;
    Bytes dictionary;

    Release(const TempDir& dir, const std::string& prefix, std::uint32_t seed) {
        const std::size_t sizes[] = {5000, 70000, 900};
        std::vector<Bytes> training;
        for (std::size_t i = 0; i < std::size(sizes); ++i) {
            files.push_back(dir / (prefix + std::to_string(i) + ".txt"));
            contents.push_back(mktest::TextLike(sizes[i], seed + static_cast<std::uint32_t>(i)));
            mktest::WriteFile(files.back(), contents.back());
            training.push_back(contents.back());
        }
        for (std::uint32_t s = seed + 10; training.size() < 8; ++s)
            training.push_back(mktest::TextLike(64 * 1024, s));
        dictionary = mktest::TrainedDictionary(training, 16 * 1024);
    }

    // Writes them as a plain archive compressed with their dictionary.
    void Write(const std::filesystem::path& out) const {
        ASSERT_EQ(ArcOpen(out.c_str(), ARC_CREATE), 1);
        ASSERT_EQ(ArcAddDictionary(dictionary.data(), dictionary.size()), 1);
        for (const auto& f : files) ASSERT_EQ(ArcAddFile(mktest::Os2Name(f).c_str()), 1);
        ASSERT_EQ(ArcClose(), 1);
    }
};

// Two archives with their own dictionaries, read entry by entry in turn, and a third through
// the C-style calls meanwhile: every file comes out whole. With one dictionary per process
// the second archive's would have replaced the first's.
TEST(ArchiveHandles, ReadSideBySideEachWithItsOwnDictionary) {
    TempDir dir;
    const Release a(dir, "a", 100), b(dir, "b", 900);
    ASSERT_FALSE(a.dictionary.empty());
    ASSERT_FALSE(b.dictionary.empty());
    ASSERT_NE(a.dictionary, b.dictionary);
    a.Write(dir / "a.arc");
    b.Write(dir / "b.arc");
    for (const char* out : {"outA", "outB", "outC"}) std::filesystem::create_directory(dir / out);

    arc::Archive first, second;
    ASSERT_TRUE(first.Open((dir / "a.arc").c_str(), false).ok());
    ASSERT_TRUE(second.Open((dir / "b.arc").c_str(), false).ok());
    ASSERT_EQ(ArcOpen((dir / "a.arc").c_str(), ARC_READ), 1);
    const std::string outA = mktest::Os2Name(dir / "outA");
    const std::string outB = mktest::Os2Name(dir / "outB");
    const std::string outC = mktest::Os2Name(dir / "outC");
    for (std::size_t i = 0; i < a.files.size(); ++i) {
        SCOPED_TRACE(i);
        const arc::ArcStatus fromA = first.ExtractEntry(nullptr, outA.c_str(), {});
        EXPECT_TRUE(fromA.ok()) << fromA.message;
        EXPECT_EQ(ArcExtractEntry(nullptr, outC.c_str(), nullptr), 1);
        const arc::ArcStatus fromB = second.ExtractEntry(nullptr, outB.c_str(), {});
        EXPECT_TRUE(fromB.ok()) << fromB.message;
    }
    EXPECT_EQ(first.ExtractEntry(nullptr, outA.c_str(), {}).code, ArcCode::kNoEntry);
    EXPECT_EQ(second.ExtractEntry(nullptr, outB.c_str(), {}).code, ArcCode::kNoEntry);
    EXPECT_EQ(ArcExtractEntry(nullptr, outC.c_str(), nullptr), 0);
    EXPECT_EQ(ArcExtractResult(), ARC_NO_ENTRY);
    EXPECT_EQ(ArcClose(), 1);
    for (std::size_t i = 0; i < a.files.size(); ++i) {
        const std::string name = a.files[i].filename();
        EXPECT_EQ(mktest::ReadFile(dir / "outA" / name), a.contents[i]) << name;
        EXPECT_EQ(mktest::ReadFile(dir / "outC" / name), a.contents[i]) << name;
        const std::string other = b.files[i].filename();
        EXPECT_EQ(mktest::ReadFile(dir / "outB" / other), b.contents[i]) << other;
    }
    // The library's own dictionary for the calls that name none was never touched.
    EXPECT_EQ(PakDictionaryId(), 0u);
}

// A scan tells what it finds to the callbacks of that call, and a callback that asks to stop
// ends it with kStopped; a later scan without callbacks calls none of them.
TEST(ArchiveHandles, ScanCallbacksBelongToTheCall) {
    TempDir dir;
    const Release a(dir, "a", 100);
    a.Write(dir / "a.arc");
    arc::Archive archive;
    ASSERT_TRUE(archive.Open((dir / "a.arc").c_str(), false).ok());

    std::vector<std::string> seen;
    arc::ScanCalls calls;
    calls.entry = [&](const ArcEntryInfo& entry) {
        seen.emplace_back(entry.name);
        return 1;
    };
    ArcScanReport report;
    ASSERT_TRUE(archive.Scan(ARC_SCAN_EXPAND, nullptr, calls, &report).ok());
    ASSERT_EQ(seen.size(), a.files.size());
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], mktest::Os2Name(a.files[i]));
    EXPECT_EQ(report.entries, a.files.size());

    seen.clear();
    EXPECT_TRUE(archive.Scan(ARC_SCAN_CHECK, nullptr, {}, &report).ok());
    EXPECT_TRUE(seen.empty());

    calls.entry = [&](const ArcEntryInfo& entry) {
        seen.emplace_back(entry.name);
        return 0;
    };
    const arc::ArcStatus stopped = archive.Scan(ARC_SCAN_CHECK, nullptr, calls, &report);
    EXPECT_EQ(stopped.code, ArcCode::kStopped);
    EXPECT_EQ(report.problem, ARC_SCAN_STOPPED);
    EXPECT_EQ(seen.size(), 1u);

    // The scans left the archive where it stood: every entry still extracts, and the progress
    // callback of each call hears of its entry.
    std::filesystem::create_directory(dir / "out");
    const std::string out = mktest::Os2Name(dir / "out");
    std::vector<std::string> announced;
    arc::ExtractCalls extract;
    extract.progress = [&](const char* outputName) {
        announced.emplace_back(outputName);
        return 0;
    };
    for (std::size_t i = 0; i < a.files.size(); ++i)
        EXPECT_TRUE(archive.ExtractEntry(nullptr, out.c_str(), extract).ok()) << i;
    ASSERT_EQ(announced.size(), a.files.size());
    EXPECT_EQ(announced[0], out + "\\" + a.files[0].filename().string());
}

// What the handle answers where the C-style calls answer with their numbers.
TEST(ArchiveHandles, StatusesAndTheResultsOfTheCStyleCalls) {
    TempDir dir;
    const Release a(dir, "a", 100);
    a.Write(dir / "a.arc");
    // A patch whose reference file is there with other bytes than it was made for.
    const std::string ref = mktest::Os2Name(dir / "a0.txt");
    const std::uint32_t crcs[3] = {1, 2, 3};
    ASSERT_EQ(ArcCreatePatch((dir / "other.pat").c_str(), ref.c_str(), crcs), PATCH_OK);
    ASSERT_EQ(ArcClose(), 1);
    const std::uint32_t missing[3] = {0, 0, 0};
    ASSERT_EQ(
        ArcCreatePatch((dir / "gone.pat").c_str(), mktest::Os2Name(dir / "none").c_str(), missing),
        PATCH_OK);
    ASSERT_EQ(ArcClose(), 1);

    const struct {
        const char* what;
        std::filesystem::path patch;
        ArcCode code;
        int result;
    } cases[] = {
        {"no such file", dir / "nothing.pat", ArcCode::kCannotOpen, PATCH_ERR_OPEN},
        {"a plain archive", dir / "a.arc", ArcCode::kNotPatch, PATCH_ERR_NOT_PATCH},
        {"another version", dir / "other.pat", ArcCode::kWrongVersion, PATCH_ERR_VERSION},
        {"no reference file", dir / "gone.pat", ArcCode::kIncomplete, PATCH_ERR_INCOMPLETE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        arc::Archive archive;
        const arc::ArcStatus status = archive.OpenPatch(c.patch.c_str());
        EXPECT_EQ(status.code, c.code);
        EXPECT_FALSE(status.message.empty());
        EXPECT_FALSE(archive.open());
        EXPECT_EQ(arc::PatchResultOf(status), c.result);
        EXPECT_EQ(ArcOpenPatch(c.patch.c_str(), ARC_APPLY, nullptr, nullptr, nullptr), c.result);
    }

    arc::Archive closed;
    EXPECT_EQ(closed.ExtractEntry(nullptr, nullptr, {}).code, ArcCode::kNotOpen);
    ArcScanReport report;
    EXPECT_EQ(closed.Scan(ARC_SCAN_CHECK, nullptr, {}, &report).code, ArcCode::kNotOpen);
    EXPECT_TRUE(closed.Close().ok());
}

// Two archives written side by side, file by file, each with its own dictionary, come out byte
// for byte as each written alone through the C-style calls; every file is reported to the
// callback of its call.
TEST(ArchiveHandles, WriteSideBySideAsTheCStyleCallsWrite) {
    TempDir dir;
    const Release a(dir, "a", 100), b(dir, "b", 900);
    a.Write(dir / "a.arc");
    b.Write(dir / "b.arc");

    arc::Archive first, second;
    ASSERT_TRUE(first.Open((dir / "a2.arc").c_str(), true).ok());
    ASSERT_TRUE(second.Open((dir / "b2.arc").c_str(), true).ok());
    ASSERT_TRUE(first.AddDictionary(a.dictionary.data(), a.dictionary.size()).ok());
    ASSERT_TRUE(second.AddDictionary(b.dictionary.data(), b.dictionary.size()).ok());
    std::vector<std::size_t> reported;
    const arc::AddCall note = [&](std::size_t index, bool added) {
        EXPECT_TRUE(added);
        reported.push_back(index);
        return 1;
    };
    for (std::size_t i = 0; i < a.files.size(); ++i) {
        for (const auto& [archive, release] : {std::pair{&first, &a}, std::pair{&second, &b}}) {
            const std::string name = mktest::Os2Name(release->files[i]);
            const char* names[] = {name.c_str()};
            const arc::ArcStatus added = archive->AddFiles(names, names, 1, 2, note);
            EXPECT_TRUE(added.ok()) << added.message;
        }
    }
    EXPECT_EQ(reported, std::vector<std::size_t>(2 * a.files.size(), 0));
    // Too late for a dictionary once records are written.
    EXPECT_EQ(first.AddDictionary(a.dictionary.data(), a.dictionary.size()).code,
              ArcCode::kNotOpen);
    EXPECT_TRUE(first.Close().ok());
    EXPECT_TRUE(second.Close().ok());
    EXPECT_EQ(mktest::ReadFile(dir / "a2.arc"), mktest::ReadFile(dir / "a.arc"));
    EXPECT_EQ(mktest::ReadFile(dir / "b2.arc"), mktest::ReadFile(dir / "b.arc"));
}

// What the writing calls answer when nothing is being written or what they are given is
// refused.
TEST(ArchiveHandles, WritingStatuses) {
    TempDir dir;
    arc::Archive archive;
    const char* names[] = {"x"};
    EXPECT_EQ(archive.AddFiles(names, names, 1, 1, {}).code, ArcCode::kNotOpen);
    EXPECT_EQ(archive.AddTreeRemoval("a", false).code, ArcCode::kNotOpen);
    EXPECT_EQ(archive.SetTreeFlags(0).code, ArcCode::kNotOpen);
    EXPECT_EQ(archive.SetLevel(3).code, ArcCode::kNotOpen);

    ASSERT_TRUE(archive.Open((dir / "t.arc").c_str(), true).ok());
    EXPECT_EQ(archive.SetLevel(20).code, ArcCode::kWriteFailed);
    EXPECT_EQ(archive.SetLevel(-1).code, ArcCode::kWriteFailed);
    EXPECT_TRUE(archive.SetLevel(19).ok());
    EXPECT_TRUE(archive.SetLevel(0).ok());
    EXPECT_EQ(archive.SetTreeFlags(0x80).code, ArcCode::kWriteFailed);
    EXPECT_TRUE(archive.SetTreeFlags(ARC_TREE_EXACT_CASE).ok());
    EXPECT_EQ(archive.AddTreeRemoval("..\\a", false).code, ArcCode::kWriteFailed);
    EXPECT_EQ(archive.AddTreeFolder(mktest::Os2Name(dir / "none").c_str(), "none").code,
              ArcCode::kWriteFailed);
    EXPECT_TRUE(archive.AddTreeRemoval("a", false).ok());
    // The head went ahead of the first tree record: the flags are fixed now.
    EXPECT_EQ(archive.SetTreeFlags(0).code, ArcCode::kNotOpen);
    const std::string missing = mktest::Os2Name(dir / "missing");
    const char* gone[] = {missing.c_str()};
    std::vector<bool> added;
    const arc::ArcStatus status = archive.AddFiles(gone, gone, 1, 1, [&](std::size_t, bool ok) {
        added.push_back(ok);
        return 1;
    });
    EXPECT_EQ(status.code, ArcCode::kWriteFailed);
    EXPECT_EQ(added, std::vector<bool>{false});
    EXPECT_TRUE(archive.Close().ok());
}

// The system's reason for a failure is in the status; the C-style calls still leave it in errno,
// and a call that fails without one leaves errno as it was.
TEST(ArchiveHandles, StatusesCarryTheSystemsReason) {
    TempDir dir;
    const std::string ref = mktest::Os2Name(dir / "ref");
    mktest::WriteFile(dir / "ref", mktest::ToBytes("reference"));
    const std::string noRef = mktest::Os2Name(dir / "none");
    const std::string noFolder = mktest::Os2Name(dir / "none" / "p.pat");
    const std::string patch = mktest::Os2Name(dir / "p.pat");
    const struct {
        const char* what;
        const std::string& name;
        const std::string& reference;
        ArcCode code;
        int error;
    } cases[] = {
        {"a reference file that is not there", patch, noRef, ArcCode::kIncomplete, ENOENT},
        {"a folder that is not there", noFolder, ref, ArcCode::kCannotOpen, ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        arc::Archive archive;
        const arc::ArcStatus status =
            archive.CreatePatch(c.name.c_str(), c.reference.c_str(), nullptr, nullptr);
        EXPECT_EQ(status.code, c.code);
        EXPECT_EQ(status.error, c.error);
        errno = 0;
        EXPECT_NE(ArcOpenPatch(c.name.c_str(), ARC_CREATE, c.reference.c_str(), nullptr, nullptr),
                  PATCH_OK);
        EXPECT_EQ(errno, c.error);
    }
    // Refused for what it was given, with no call of the system failing: no reason, and errno
    // as it stood.
    arc::Archive archive;
    ASSERT_TRUE(archive.Open((dir / "t.arc").c_str(), true).ok());
    const arc::ArcStatus refused = archive.AddTreeRemoval("..\\a", false);
    EXPECT_EQ(refused.code, ArcCode::kWriteFailed);
    EXPECT_EQ(refused.error, 0);
    EXPECT_TRUE(archive.Close().ok());
    errno = EBADF;
    EXPECT_EQ(ArcOpen("", ARC_CREATE), 0);
    EXPECT_EQ(errno, EBADF);

    // /dev/full fails every write that reaches it: a file of several blocks reaches it within
    // the call; a dictionary stays in the stream's buffer until the close writes it out.
    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    mktest::WriteFile(dir / "big", mktest::TextLike(3 * 1024 * 1024, 5));
    const std::string big = mktest::Os2Name(dir / "big");
    const char* names[] = {big.c_str()};
    ASSERT_TRUE(archive.Open("/dev/full", true).ok());
    const arc::ArcStatus added = archive.AddFiles(names, names, 1, 2, {});
    EXPECT_EQ(added.code, ArcCode::kWriteFailed);
    EXPECT_EQ(added.error, ENOSPC);
    archive.Close();
    ASSERT_EQ(ArcOpen("/dev/full", ARC_CREATE), 1);
    errno = 0;
    EXPECT_EQ(ArcAddFilesFrom(names, names, 1, 2, nullptr, nullptr), 0);
    EXPECT_EQ(errno, ENOSPC);
    ArcClose();

    const Release a(dir, "a", 100);
    ASSERT_TRUE(archive.Open("/dev/full", true).ok());
    ASSERT_TRUE(archive.AddDictionary(a.dictionary.data(), a.dictionary.size()).ok());
    const arc::ArcStatus closed = archive.Close();
    EXPECT_EQ(closed.code, ArcCode::kWriteFailed);
    EXPECT_EQ(closed.error, ENOSPC);
    ASSERT_EQ(ArcOpen("/dev/full", ARC_CREATE), 1);
    ASSERT_EQ(ArcAddDictionary(a.dictionary.data(), a.dictionary.size()), 1);
    errno = 0;
    EXPECT_EQ(ArcClose(), 0);
    EXPECT_EQ(errno, ENOSPC);
}

// Training answers with a status: files too few for a dictionary are no failure, and make none.
TEST(ArchiveHandles, TrainingTooFewFilesMakesNoDictionary) {
    TempDir dir;
    mktest::WriteFile(dir / "small", mktest::TextLike(300, 3));
    const std::string name = mktest::Os2Name(dir / "small");
    const char* names[] = {name.c_str()};
    Bytes dictionary(ARC_MAX_DICTIONARY);
    std::size_t size = 1;
    const arc::ArcStatus trained =
        arc::TrainDictionaryFrom(names, names, 1, dictionary.data(), dictionary.size(), &size);
    EXPECT_TRUE(trained.ok()) << trained.message;
    EXPECT_EQ(size, 0u);
    errno = EBADF;
    EXPECT_EQ(ArcTrainDictionaryFrom(names, names, 1, dictionary.data(), dictionary.size(), &size),
              0);
    EXPECT_EQ(errno, 0);
    const arc::ArcStatus nothing =
        arc::TrainDictionaryFrom(nullptr, nullptr, 0, dictionary.data(), dictionary.size(), &size);
    EXPECT_EQ(nothing.code, ArcCode::kWriteFailed);
}

// A dictionary named in the call is the only one a block is compressed and expanded with.
TEST(PakDictionaries, BlocksExpandWithTheDictionaryTheyWereMadeWith) {
    TempDir dir;
    const Release a(dir, "a", 100), b(dir, "b", 900);
    std::shared_ptr<PakDictionary> first, second;
    ASSERT_EQ(PakMakeDictionary(a.dictionary.data(), a.dictionary.size(), &first), PAK_OK);
    ASSERT_EQ(PakMakeDictionary(b.dictionary.data(), b.dictionary.size(), &second), PAK_OK);
    EXPECT_NE(PakDictionaryIdOf(first.get()), 0u);
    EXPECT_EQ(PakDictionaryIdOf(nullptr), 0u);
    std::shared_ptr<PakDictionary> none;
    const Bytes text(1000, 0x41);
    EXPECT_EQ(PakMakeDictionary(text.data(), text.size(), &none), PAK_ERR_DICTIONARY);
    EXPECT_FALSE(none);

    const Bytes& input = a.contents[0];
    void* raw = nullptr;
    ASSERT_EQ(PakCompressWith(first.get(), input.data(), static_cast<std::uint32_t>(input.size()),
                              &raw, PAK_COMPRESS, 9),
              PAK_OK);
    const std::unique_ptr<void, decltype(&DosFreeMem)> block(raw, &DosFreeMem);
    ASSERT_TRUE(PakNeedsDictionary(block.get()));
    Bytes out(PAK_MAX_INPUT);
    std::uint32_t produced = 0;
    ASSERT_EQ(PakExpandIntoWith(first.get(), block.get(), out.data(), out.size(), &produced),
              PAK_OK);
    out.resize(produced);
    EXPECT_EQ(out, input);
    out.resize(PAK_MAX_INPUT);
    EXPECT_EQ(PakExpandIntoWith(nullptr, block.get(), out.data(), out.size(), &produced),
              PAK_ERR_DICTIONARY);
    EXPECT_NE(PakExpandIntoWith(second.get(), block.get(), out.data(), out.size(), &produced),
              PAK_OK);
    // The calls that name no dictionary have none set.
    EXPECT_EQ(PakExpandInto(block.get(), out.data(), out.size(), &produced), PAK_ERR_DICTIONARY);
}

}  // namespace
