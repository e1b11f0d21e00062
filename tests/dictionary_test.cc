// The archive's dictionary: written once ahead of the entries, used by their blocks, loaded by
// every reader, and a block that needs it expands with it only.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/mendarc.h"
#include "platform/os2.h"
#include "compress/pak.h"
#include "tests/support.h"

namespace {

using mktest::BlockHeaderOf;
using mktest::Bytes;
using mktest::RecordAt;
using mktest::TempDir;
using mktest::WalkRecords;

// Checks that an archive can carry a trained dictionary, that its blocks expand only with it, and
// that training yields one only where the archive shrinks. Fixture writes sample files, trains a
// dictionary on them and builds archives; the tests walk the raw records, then read the same bytes
// through scanning, extraction or the block codec. The archive calls and PakSetDictionary take no
// handle, so the open archive and the loaded dictionary are shared state: each archive is closed
// before the next is opened, and a loaded dictionary is cleared before a step that must run
// without one.
struct Fixture {
    TempDir dir;
    std::vector<std::string> names;
    std::vector<Bytes> contents;
    Bytes dict;

    // A dictionary of at most `dictionarySize` bytes; one above 65536 travels in several pieces.
    explicit Fixture(std::size_t dictionarySize = 16 * 1024) {
        // The sizes cover the edges of a 65536-byte block: an empty file, one that fills a block
        // exactly and one of 100000 bytes that needs a second block.
        const std::size_t sizes[] = {3000, 700, 65536, 100000, 0, 1500};
        for (std::size_t i = 0; i < std::size(sizes); ++i) {
            names.push_back(dir / ("file" + std::to_string(i) + ".txt"));
            contents.push_back(mktest::TextLike(sizes[i], static_cast<std::uint32_t>(i + 7)));
            mktest::WriteFileWithSteadyTimes(names.back(), contents.back());
        }
        std::vector<Bytes> training = contents;
        // Larger dictionaries need more material, so one 64 KiB text is added per 8 KiB asked for:
        // two for 16 KiB (seeds 3 and 4), 25 for 200 KiB. The extra texts only train; they are not
        // files of the archive.
        for (std::uint32_t seed = 3; training.size() < contents.size() + dictionarySize / 8192; ++seed)
            training.push_back(mktest::TextLike(64 * 1024, seed));
        dict = mktest::TrainedDictionary(training, dictionarySize);
    }

    // Writes the archive, with the dictionary when `withDictionary`; its bytes.
    Bytes Write(const std::string& out, bool withDictionary) {
        // EXPECT rather than ASSERT, since a failed ASSERT returns without a value and does not
        // compile in a function that returns Bytes.
        EXPECT_EQ(ArcOpen(out.c_str(), ARC_CREATE), 1);
        if (withDictionary) {
            EXPECT_EQ(ArcAddDictionary(dict.data(), dict.size()), 1);
        }
        std::vector<const char*> p;
        std::vector<std::string> stored;
        // All names are stored before the first c_str() is taken. Filling both vectors in one loop
        // would let `stored` grow and move its strings, leaving earlier pointers dangling.
        for (const std::string& n : names) stored.push_back(mktest::Os2Name(n));
        for (const std::string& n : stored) p.push_back(n.c_str());
        EXPECT_EQ(ArcAddFiles(p.data(), p.size(), 2, nullptr, nullptr), 1);
        EXPECT_EQ(ArcClose(), 1);
        return mktest::ReadFile(out);
    }
};

// Adds one to the int behind `context` for each entry reported. It returns 1 each time, and the
// scans that use it are expected to reach every entry.
int CountEntry(const ArcEntryInfo*, void* context) {
    ++*static_cast<int*>(context);
    return 1;
}

class DictionaryOfSize : public ::testing::TestWithParam<std::size_t> {};

// The dictionary's pieces lead the archive, one per 65536 bytes, the last one flagged.
TEST_P(DictionaryOfSize, ArchiveWithOneExtractsByteForByte) {
    Fixture fx(GetParam());
    ASSERT_FALSE(fx.dict.empty());
    // Rounds up. With 65536-byte blocks a dictionary of 204800 bytes makes 4 pieces: three full
    // ones and a last one of 8192 bytes.
    const std::size_t pieces = (fx.dict.size() + DATA_BLOCK_SIZE - 1) / DATA_BLOCK_SIZE;
    // The size passed to training is an upper limit, so a smaller dictionary could come back.
    // Without this check the large case might quietly repeat the single-piece one.
    if (GetParam() > DATA_BLOCK_SIZE) {
        ASSERT_GT(pieces, 1u) << "trained only " << fx.dict.size();
    }
    const std::string archive = fx.dir / "with.mar";
    const Bytes bytes = fx.Write(archive, true);

    const std::vector<RecordAt> records = WalkRecords(bytes, 0);
    // Makes records[i] valid for every piece below and guarantees that at least one record follows
    // the dictionary.
    ASSERT_GT(records.size(), pieces);
    std::size_t carried = 0;
    for (std::size_t i = 0; i < pieces; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].recordType, REC_DICTIONARY);
        EXPECT_EQ(records[i].lastFlag != 0, i + 1 == pieces);
        // Each piece but the last must be full; `carried` counts the bytes of the pieces before
        // this one, so the last is held to exactly what remains.
        EXPECT_EQ(records[i].uncompressedLength,
                  std::min<std::size_t>(DATA_BLOCK_SIZE, fx.dict.size() - carried));
        carried += records[i].uncompressedLength;
        const mktest::BlockHeader dictBlock = BlockHeaderOf(bytes, records[i]);
        EXPECT_EQ(records[i].storedLength, PAK_HEADER_SIZE + dictBlock.payloadLength);
        // The pieces are read before any dictionary is complete, so they must not use a method
        // that needs one. The comparison relies on the dictionary methods being numbered above
        // PAK_METHOD_ZSTD.
        EXPECT_LE(dictBlock.method, PAK_METHOD_ZSTD);
    }
    // Blocks may also use a method without zstd, so not every one has to count here. At least one
    // must, or the archive would say nothing about expanding with a dictionary.
    std::size_t usingIt = 0;
    for (std::size_t i = pieces; i < records.size(); ++i) {
        const std::uint8_t method = BlockHeaderOf(bytes, records[i]).method;
        EXPECT_NE(records[i].recordType, REC_DICTIONARY);
        EXPECT_NE(method, PAK_METHOD_ZSTD) << "a zstd block without the dictionary";
        EXPECT_NE(method, PAK_METHOD_ZSTD_DICTIONARY) << "a frame that names its dictionary";
        usingIt += method == PAK_METHOD_ZSTD_DICTIONARY_COMPACT;
    }
    EXPECT_GT(usingIt, 0u);
    // Every entry's data blocks are in the archive.
    EXPECT_EQ(records.back().offset + RECORDHEADER_SIZE + records.back().storedLength, bytes.size());

    for (const ArcScanMode mode : {ARC_SCAN_CHECK, ARC_SCAN_EXPAND}) {
        ASSERT_EQ(ArcOpen(archive.c_str(), ARC_READ), 1);
        int entries = 0;
        ArcScanReport report;
        EXPECT_EQ(ArcScan(mode, nullptr, CountEntry, &entries, &report), 1) << report.detail;
        // The dictionary's records are not reported as entries, while the empty file is: six files
        // give a count of six however many pieces lead the archive.
        EXPECT_EQ(entries, static_cast<int>(fx.names.size()));
        ArcClose();
    }

    // Extraction goes to a directory of its own. Among the source files, one that was never
    // extracted would still be found there with the right contents.
    TempDir out;
    ASSERT_EQ(ArcOpen(archive.c_str(), ARC_READ), 1);
    const std::string destination = mktest::Os2Name(out.path().string() + "/");
    std::size_t extracted = 0;
    while (ArcExtractEntry(nullptr, destination.c_str(), nullptr) == 1) ++extracted;
    // The loop above stops on the end of the archive and on a failure alike; only the result code
    // tells them apart, ARC_NO_ENTRY here against ARC_DAMAGED for a broken archive.
    EXPECT_EQ(ArcExtractResult(), ARC_NO_ENTRY);
    ArcClose();
    EXPECT_EQ(extracted, fx.names.size());
    for (std::size_t i = 0; i < fx.names.size(); ++i)
        EXPECT_EQ(mktest::ReadFile(out / ("file" + std::to_string(i) + ".txt")), fx.contents[i])
            << i;
}

// At 65536 bytes a piece, the first value always fits in one and the second can take up to four.
// The generated names hold only letters and digits, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(OneAndSeveralPieces, DictionaryOfSize,
                         ::testing::Values(16 * 1024, 200 * 1024),
                         [](const ::testing::TestParamInfo<std::size_t>& p) {
                             return std::to_string(p.param / 1024) + "KiB";
                         });

// Patches written before dictionaries grew past one block, with a dictionary record and
// without: every block still expands to bytes of the recorded CRC.
TEST(Dictionary, PatchesOfAnEarlierWriterStillRead) {
    const struct {
        const char* file;
        int entries;
        bool dictionary;
    } cases[] = {{"dictionary.patch", 64, true}, {"three.patch", 3, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = std::string(MENDKIT_EARLIER_PATCHES) + "/" + c.file;
        const Bytes bytes = mktest::ReadFile(path);
        // In a patch the records begin behind the patch header, so the walk starts there and not
        // at 0 as in a plain archive.
        const std::vector<RecordAt> records = WalkRecords(bytes, PATCHHEADER_SIZE);
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records[0].recordType == REC_DICTIONARY, c.dictionary);
        ArcHeaderInfo header;
        ASSERT_EQ(ArcOpenForReading(mktest::Os2Name(path).c_str(), &header), 1);
        EXPECT_EQ(header.isPatch, 1);
        int entries = 0;
        ArcScanReport report;
        EXPECT_EQ(ArcScan(ARC_SCAN_EXPAND, nullptr, CountEntry, &entries, &report), 1) << report.detail;
        EXPECT_EQ(entries, c.entries);
        ArcClose();
    }
}

TEST(Dictionary, ArchiveWithoutOneKeepsItsLayout) {
    Fixture fx;
    const Bytes bytes = fx.Write(fx.dir / "without.mar", false);
    const std::vector<RecordAt> records = WalkRecords(bytes, 0);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().offset + RECORDHEADER_SIZE + records.back().storedLength, bytes.size());
    for (const RecordAt& r : records) {
        EXPECT_TRUE(r.recordType == REC_FILEINFO || r.recordType == REC_DATA) << r.recordType;
        EXPECT_LE(BlockHeaderOf(bytes, r).method, PAK_METHOD_ZSTD);
    }
    // Nothing of an archive written before carries over.
    fx.Write(fx.dir / "with.mar", true);
    // Closing the archive must drop its dictionary. If it stayed in use, the next archive's blocks
    // could be made with a dictionary that archive does not carry.
    EXPECT_FALSE(arc::DefaultArchive().state().dictionaryInUse);
    // Byte equality is a fair test because both archives are made from the same untouched files. A
    // dictionary left over from the archive written between them would show up as a difference.
    EXPECT_EQ(fx.Write(fx.dir / "again.mar", false), bytes);
}

// Archives whose dictionary record is missing, damaged or of another dictionary: every reader
// finds them damaged.
TEST(Dictionary, BlocksThatNeedItFailWithoutIt) {
    Fixture fx;
    const Bytes good = fx.Write(fx.dir / "with.mar", true);
    // This dictionary is at most 16 KiB and so fits in one record. The first record is all of it,
    // and `behind` is where the first entry's records start.
    const RecordAt dictRecord = WalkRecords(good, 0)[0];
    const std::size_t behind = RECORDHEADER_SIZE + dictRecord.storedLength;

    Fixture other;
    // Changes only the copy in memory, to train a dictionary on other text; the files on disk stay
    // as they were. Of the resulting archive just the leading dictionary record is used.
    other.contents[0] = mktest::TextLike(300000, 12345);
    other.dict = mktest::TrainedDictionary({other.contents[0]}, 8 * 1024);
    ASSERT_FALSE(other.dict.empty());
    const Bytes foreign = other.Write(other.dir / "other.mar", true);
    const std::size_t foreignBehind = RECORDHEADER_SIZE + WalkRecords(foreign, 0)[0].storedLength;

    struct Variant {
        const char* what;
        Bytes bytes;
    };
    std::vector<Variant> variants;
    variants.push_back({"no dictionary record", Bytes(good.begin() + static_cast<std::ptrdiff_t>(behind), good.end())});
    Bytes damaged = good;
    // Flips one bit in the sixth payload byte. Both headers stay intact, so the walk over the
    // records still works and the damage lies in the bytes the payload CRC covers.
    damaged[RECORDHEADER_SIZE + PAK_HEADER_SIZE + 5] ^= 0x40;
    variants.push_back({"dictionary block damaged", damaged});
    // Every record in this variant is sound by itself; only the pairing is wrong. That is why a
    // check without expansion may pass it, and the loop below makes no demand on that mode.
    Bytes swapped(foreign.begin(), foreign.begin() + static_cast<std::ptrdiff_t>(foreignBehind));
    swapped.insert(swapped.end(), good.begin() + static_cast<std::ptrdiff_t>(behind), good.end());
    variants.push_back({"another archive's dictionary", swapped});

    // A dictionary in several pieces whose last piece is gone or no longer flagged.
    Fixture large(200 * 1024);
    const Bytes pieced = large.Write(large.dir / "pieced.mar", true);
    const std::vector<RecordAt> piecedRecords = WalkRecords(pieced, 0);
    // Finds the dictionary's last piece as the first record with the flag set. The assertions that
    // follow make sure there is a piece before it and that it belongs to the dictionary, so that
    // cutting it leaves an incomplete one.
    std::size_t last = 0;
    while (piecedRecords[last].lastFlag == 0) ++last;
    ASSERT_GT(last, 0u);
    ASSERT_EQ(piecedRecords[last].recordType, REC_DICTIONARY);
    Bytes cut(pieced.begin(), pieced.begin() + static_cast<std::ptrdiff_t>(piecedRecords[last].offset));
    cut.insert(cut.end(), pieced.begin() + static_cast<std::ptrdiff_t>(piecedRecords[last].end()),
               pieced.end());
    variants.push_back({"last piece of the dictionary gone", cut});
    Bytes unflagged = pieced;
    // Clears the last-piece flag, which is byte 5 of the record header. All the dictionary's bytes
    // are still present, so a reader has to insist on the flag and not merely on the data.
    unflagged[piecedRecords[last].offset + 5] = 0;
    variants.push_back({"last piece of the dictionary not flagged", unflagged});

    for (const Variant& v : variants) {
        SCOPED_TRACE(v.what);
        const std::string name = fx.dir / "variant.mar";
        mktest::WriteFileWithSteadyTimes(name, v.bytes);
        // Checking finds the missing or damaged record; expanding finds every case.
        for (const ArcScanMode mode : {ARC_SCAN_CHECK, ARC_SCAN_EXPAND}) {
            ASSERT_EQ(ArcOpen(name.c_str(), ARC_READ), 1);
            ArcScanReport report;
            const int sound = ArcScan(mode, nullptr, nullptr, nullptr, &report);
            const bool swappedOnly = std::string(v.what) == "another archive's dictionary";
            if (mode == ARC_SCAN_EXPAND || !swappedOnly) {
                EXPECT_EQ(sound, 0);
                EXPECT_EQ(report.problem, ARC_SCAN_DAMAGED);
            }
            ArcClose();
        }
        TempDir out;
        ASSERT_EQ(ArcOpen(name.c_str(), ARC_READ), 1);
        const std::string destination = mktest::Os2Name(out.path().string() + "/");
        // Already the first entry must fail, and as damaged. A result of ARC_NO_ENTRY would make a
        // broken archive look like an empty one.
        EXPECT_EQ(ArcExtractEntry(nullptr, destination.c_str(), nullptr), 0);
        EXPECT_EQ(ArcExtractResult(), ARC_DAMAGED);
        ArcClose();
    }
}

TEST(Dictionary, AddedOnlyFirstAndOnlyOnce) {
    Fixture fx;
    const std::string out = fx.dir / "a.mar";
    const Bytes notADictionary = mktest::TextLike(4000, 1);

    ASSERT_EQ(ArcOpen(out.c_str(), ARC_CREATE), 1);
    // Plain text and a length of zero are both refused. The accepted call after them shows that a
    // refusal leaves the archive still able to take its dictionary.
    EXPECT_EQ(ArcAddDictionary(notADictionary.data(), notADictionary.size()), 0);
    EXPECT_EQ(ArcAddDictionary(fx.dict.data(), 0), 0);
    EXPECT_EQ(ArcAddDictionary(fx.dict.data(), fx.dict.size()), 1);
    EXPECT_EQ(ArcAddDictionary(fx.dict.data(), fx.dict.size()), 0);
    ArcClose();
    // The one record is the accepted dictionary, which fits in a single piece; the three refused
    // calls must have written nothing.
    EXPECT_EQ(WalkRecords(mktest::ReadFile(out), 0).size(), 1u);

    ASSERT_EQ(ArcOpen(out.c_str(), ARC_CREATE), 1);
    EXPECT_EQ(ArcAddFile(fx.names[0].c_str()), 1);
    // Once a file has been added its records are in the archive, and the dictionary has to come
    // before all of them. The refusal must also leave no dictionary in use for files added later.
    EXPECT_EQ(ArcAddDictionary(fx.dict.data(), fx.dict.size()), 0);
    EXPECT_FALSE(arc::DefaultArchive().state().dictionaryInUse);
    ArcClose();
    for (const RecordAt& r : WalkRecords(mktest::ReadFile(out), 0))
        EXPECT_NE(r.recordType, REC_DICTIONARY);

    // A plain archive opened for reading takes no dictionary.
    ASSERT_EQ(ArcOpen(out.c_str(), ARC_READ), 1);
    EXPECT_EQ(ArcAddDictionary(fx.dict.data(), fx.dict.size()), 0);
    ArcClose();
}

// Blocks as written now (the frame without magic number and dictionary ID, small and large)
// and as an earlier writer made them (the frame names its dictionary): each expands with its
// own dictionary only, and without one asks for it.
TEST(Dictionary, BlockNeedsTheDictionaryItWasMadeWith) {
    struct Case {
        const char* what;
        Bytes dictionary;
        Bytes block;
        Bytes expanded;
        std::uint32_t withAnother;  // the result with another dictionary loaded
    };
    std::vector<Case> cases;
    Fixture fx;
    ASSERT_EQ(PakSetDictionary(fx.dict.data(), fx.dict.size()), PAK_OK);
    for (const std::size_t size : {5000u, 60000u}) {
        const Bytes input = mktest::TextLike(size, 77);
        void* block = nullptr;
        ASSERT_EQ(PakCompress(input.data(), static_cast<std::uint32_t>(input.size()), &block,
                              PAK_COMPRESS, 9),
                  PAK_OK);
        const auto* b = static_cast<const std::uint8_t*>(block);
        // Byte 2 of a block is its method. The compressor could settle on another method, and the
        // case would then not exercise the compact frame.
        ASSERT_EQ(b[2], PAK_METHOD_ZSTD_DICTIONARY_COMPACT);
        cases.push_back({size < 10000 ? "compact, small" : "compact, large", fx.dict,
                         Bytes(b, b + PAK_HEADER_SIZE + PakPayloadLength(block)), input, 0});
        // PakCompress allocated the block; the case holds its own copy of header and payload, so
        // the block can be released here.
        DosFreeMem(block);
    }
    PakClearDictionary();
    {
        // The earlier patch's dictionary record and its first data record that uses it.
        const Bytes bytes = mktest::ReadFile(std::string(MENDKIT_EARLIER_PATCHES) + "/dictionary.patch");
        const std::vector<RecordAt> records = WalkRecords(bytes, PATCHHEADER_SIZE);
        ASSERT_EQ(records[0].recordType, REC_DICTIONARY);
        // Cuts a block, its header included, out of the patch without the record header in front,
        // which is the form the Pak functions take.
        auto blockOf = [&](const RecordAt& r) {
            return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(r.blockOffset()),
                         bytes.begin() + static_cast<std::ptrdiff_t>(r.end()));
        };
        void* dictionary = nullptr;
        // Runs with no dictionary loaded, as a dictionary's own block must expand without one. The
        // temporary from blockOf lives until the end of the full expression, so its data stays
        // valid during the call.
        ASSERT_EQ(PakExpand(blockOf(records[0]).data(), &dictionary), PAK_OK);
        const auto* d = static_cast<const std::uint8_t*>(dictionary);
        Case earlier{"naming its dictionary", Bytes(d, d + records[0].uncompressedLength), {}, {},
                     PAK_ERR_DICTIONARY};
        DosFreeMem(dictionary);
        for (const RecordAt& r : records)
            if (r.recordType == REC_DATA && BlockHeaderOf(bytes, r).method == PAK_METHOD_ZSTD_DICTIONARY) {
                earlier.block = blockOf(r);
                break;
            }
        ASSERT_FALSE(earlier.block.empty());
        // The expected bytes of this case come from PakExpand with the patch's own dictionary; the
        // loop below then compares PakExpandInto with them.
        ASSERT_EQ(PakSetDictionary(earlier.dictionary.data(), earlier.dictionary.size()), PAK_OK);
        void* expanded = nullptr;
        ASSERT_EQ(PakExpand(earlier.block.data(), &expanded), PAK_OK);
        const auto* e = static_cast<const std::uint8_t*>(expanded);
        earlier.expanded.assign(e, e + PakUncompressedLength(earlier.block.data()));
        DosFreeMem(expanded);
        PakClearDictionary();
        cases.push_back(std::move(earlier));
    }
    const Bytes other = mktest::TrainedDictionary({mktest::TextLike(300000, 4242)}, 8 * 1024);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const void* block = c.block.data();
        ASSERT_TRUE(PakNeedsDictionary(block));
        EXPECT_EQ(PakCheck(block), PAK_OK);
        Bytes out(PAK_MAX_INPUT);
        std::uint32_t produced = 0;
        ASSERT_EQ(PakSetDictionary(c.dictionary.data(), c.dictionary.size()), PAK_OK);
        EXPECT_EQ(PakExpandInto(block, out.data(), out.size(), &produced), PAK_OK);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + produced), c.expanded);

        PakClearDictionary();
        // The check looks at the block without expanding it, so it passes with no dictionary
        // loaded. Expanding must then report the missing dictionary, not a damaged payload.
        EXPECT_EQ(PakCheck(block), PAK_OK);
        EXPECT_EQ(PakExpandInto(block, out.data(), out.size(), &produced), PAK_ERR_DICTIONARY);
        ASSERT_EQ(PakSetDictionary(other.data(), other.size()), PAK_OK);
        const std::uint32_t rc = PakExpandInto(block, out.data(), out.size(), &produced);
        // A frame that names its dictionary is refused by the ID, with one definite error. A
        // compact frame carries no ID, so a wrong dictionary shows only through what decoding
        // yields: a payload that does not decode or data that does not match. Zero in withAnother
        // stands for either.
        if (c.withAnother != 0) {
            EXPECT_EQ(rc, c.withAnother);
        } else {
            EXPECT_TRUE(rc == PAK_ERR_PAYLOAD || rc == PAK_ERR_DATA) << rc;
        }
        PakClearDictionary();
    }
}

// A frame without its magic number is held to its payload as tightly as a whole frame: it
// must fill it and state the recorded length, whatever the payload CRC says.
TEST(Dictionary, CompactFrameMustFillItsPayloadExactly) {
    Fixture fx;
    ASSERT_EQ(PakSetDictionary(fx.dict.data(), fx.dict.size()), PAK_OK);
    const Bytes input = mktest::TextLike(5000, 78);
    void* raw = nullptr;
    ASSERT_EQ(PakCompress(input.data(), static_cast<std::uint32_t>(input.size()), &raw, PAK_COMPRESS, 9),
              PAK_OK);
    const auto* b = static_cast<const std::uint8_t*>(raw);
    const Bytes sound(b, b + PAK_HEADER_SIZE + PakPayloadLength(raw));
    DosFreeMem(raw);
    ASSERT_EQ(sound[2], PAK_METHOD_ZSTD_DICTIONARY_COMPACT);

    const struct {
        const char* what;
        int payloadChange;  // bytes added behind the frame (or taken from its end)
        int lengthChange;   // change of the recorded uncompressed length
    } cases[] = {{"a byte behind the frame", 1, 0},
                 {"an empty block behind the frame", 3, 0},
                 {"its last byte missing", -1, 0},
                 {"the recorded length one less", 0, -1},
                 {"the recorded length one more", 0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes block = sound;
        // A change of 3 selects the empty zstd block and 1 a single zero byte, so the count and
        // the bytes appended agree.
        if (c.payloadChange > 0) {
            // 0x01 0x00 0x00: a last, raw block of no bytes.
            const Bytes tail = c.payloadChange == 3 ? Bytes{0x01, 0x00, 0x00} : Bytes{0x00};
            block.insert(block.end(), tail.begin(), tail.end());
        } else if (c.payloadChange < 0) {
            block.pop_back();
        }
        // Bytes 4, 12 and 16 of the header hold the payload length, the uncompressed length and
        // the payload CRC. All are rewritten to suit the altered block, so PakCheck accepts it and
        // only expansion can object. For the last two cases the payload is unchanged and the
        // recorded length becomes 4999 or 5001 instead of 5000.
        mktest::Store32(block, 4, static_cast<std::uint32_t>(block.size() - PAK_HEADER_SIZE));
        mktest::Store32(block, 12, static_cast<std::uint32_t>(static_cast<int>(input.size()) + c.lengthChange));
        mktest::Store32(block, 16, CrcBuffer(block.data() + PAK_HEADER_SIZE,
                                             static_cast<std::uint32_t>(block.size() - PAK_HEADER_SIZE)));
        EXPECT_EQ(PakCheck(block.data()), PAK_OK);
        Bytes out(PAK_MAX_INPUT);
        std::uint32_t produced = 0;
        EXPECT_EQ(PakExpandInto(block.data(), out.data(), out.size(), &produced), PAK_ERR_PAYLOAD);
    }
    PakClearDictionary();
}

}  // namespace

namespace {

struct TrainingCase {
    const char* what;
    std::size_t files;
    std::size_t size;
    bool random;
    int expected;  // what ArcTrainDictionary returns
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const TrainingCase& c, std::ostream* os) { *os << c.what; }

class Training : public ::testing::TestWithParam<TrainingCase> {};

// A xorshift generator whose top byte becomes the output, so the same seed gives the same file on
// every run. A state of zero would stay zero for good; the seeds 1 to 200 used here do not lead to
// it.
Bytes Noise(std::size_t size, std::uint32_t seed) {
    Bytes out(size);
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::uint8_t& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return out;
}

// The library trains only when the dictionary pays for itself, and then it does: the archive
// with it is smaller than the one without.
TEST_P(Training, MakesADictionaryOnlyWhereItPays) {
    const TrainingCase& c = GetParam();
    TempDir dir;
    // Short names, as in a flat installation: the names alone gain nothing from a dictionary,
    // so only a trial that samples the files' bytes finds that it pays.
    const std::string back = std::filesystem::current_path().string();
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    // Declared after `dir` and so destroyed before it: the process leaves the temporary directory
    // before that object goes away. As a destructor it also runs when a failed ASSERT or the early
    // return ends the test.
    struct Back {
        std::string to;
        ~Back() { (void)::chdir(to.c_str()); }
    } restore{back};
    std::vector<std::string> stored;
    for (std::size_t i = 0; i < c.files; ++i) {
        const std::string name = std::to_string(i);
        // Each file gets its own seed, so no two are made from the same one and a dictionary has
        // to gain from what the texts share, not from whole repeated files.
        const auto seed = static_cast<std::uint32_t>(i + 1);
        mktest::WriteFileWithSteadyTimes(name, c.random ? Noise(c.size, seed)
                                                        : mktest::TextLike(c.size, seed));
        stored.push_back(name);
    }
    std::vector<const char*> names;
    for (const std::string& n : stored) names.push_back(n.c_str());

    Bytes dict(ARC_MAX_DICTIONARY);
    std::size_t size = 0;
    ASSERT_EQ(ArcTrainDictionary(names.data(), names.size(), dict.data(), dict.size(), &size),
              c.expected);
    if (c.expected == 0) {
        // Declining is not an error with leftovers: the reported size must be 0, so a caller that
        // goes by the size alone also sees that there is no dictionary.
        EXPECT_EQ(size, 0u);
        return;
    }
    ASSERT_GT(size, 0u);
    auto write = [&](const std::string& out, bool withDictionary) {
        EXPECT_EQ(ArcOpen(out.c_str(), ARC_CREATE), 1);
        if (withDictionary) {
            // Passes `size`, the part that training filled, and not dict.size(), which is the
            // whole ARC_MAX_DICTIONARY buffer.
            EXPECT_EQ(ArcAddDictionary(dict.data(), size), 1);
        }
        EXPECT_EQ(ArcAddFiles(names.data(), names.size(), 2, nullptr, nullptr), 1);
        EXPECT_EQ(ArcClose(), 1);
        return mktest::ReadFile(out).size();
    };
    // Whole archive files are compared, so the first figure includes the dictionary's own record.
    // The blocks must save more than the dictionary costs; equal sizes would fail.
    EXPECT_LT(write("with.mar", true), write("without.mar", false));
}

// The first case has 2,250,000 bytes of similar text in small files. The second offers just 4000
// bytes, and the third 800,000 bytes that have nothing in common to learn; both must return 0.
INSTANTIATE_TEST_SUITE_P(
    Table, Training,
    ::testing::Values(TrainingCase{"ManySmallFiles", 1500, 1500, false, 1},
                      TrainingCase{"TooLittleInput", 4, 1000, false, 0},
                      TrainingCase{"RandomBytes", 200, 4000, true, 0}),
    [](const ::testing::TestParamInfo<TrainingCase>& param) { return param.param.what; });

}  // namespace
