// The order of records: which sequences the walker takes and which it refuses, and where.
#include "archive/walk.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "archive/mendarc.h"

namespace mktest {
namespace {

using arc::RecordHeader;
using arc::RecordWalker;
using arc::WalkEvent;

struct Rec {
    std::uint16_t type;
    std::uint8_t last = 0;
    std::uint32_t length = 0;  // the header's uncompressed length
    std::uint16_t signature = SIG_PATCH;
};

// An information record of a file named "A" whose status is unknown (all zeros): its entry
// ends with its flagged data record, or where the next record opens another entry.
constexpr std::uint32_t kInfoLength = 24 + 2 + 2 + 25;

Rec Info(std::uint16_t type = REC_FILEINFO) { return {type, 0, kInfoLength}; }
Rec Data(std::uint8_t last = 1) { return {REC_DATA, last, 10}; }

// Walks headers with empty blocks, as a reader would: each small record's bytes are what its
// header says (only an entry's are looked at), data is read entry by entry. The outcome is
// "" when the walk reaches its end, else the refusal and the index of the record it names.
std::string Walk(const std::vector<Rec>& records,
                 RecordWalker::LooseData loose = RecordWalker::LooseData::kRefused) {
    std::FILE* f = std::tmpfile();
    for (const Rec& r : records) {
        RecordHeader h;
        h.signature = r.signature;
        h.recordType = r.type;
        h.lastFlag = r.last;
        h.uncompressedLength = r.length;
        std::uint8_t raw[RECORDHEADER_SIZE];
        arc::EncodeRecordHeader(h, raw);
        std::fwrite(raw, 1, sizeof raw, f);
    }
    std::rewind(f);
    arc::RecordReader reader(f);
    RecordWalker walker;
    walker.Read(&reader, SIG_PATCH, 0, loose);
    std::vector<std::uint8_t> info(kInfoLength, 0);
    info[24] = 2;
    info[26] = 'A';
    const auto refused = [&](const char* why, std::uint64_t at) {
        std::fclose(f);
        return std::string(why) + " @" + std::to_string(at / RECORDHEADER_SIZE);
    };
    for (int guard = 0; guard < 100; ++guard) {
        const WalkEvent event = walker.Next();
        if (event == WalkEvent::kRefused) return refused(walker.refusal(), walker.refusalAt());
        if (event == WalkEvent::kEnd) break;
        if (event == WalkEvent::kTreeHeadData) {
            if (const char* why = walker.Parse({})) return refused(why, walker.at());
        } else if (event == WalkEvent::kEntry) {
            if (const char* why = walker.Parse(info)) return refused(why, walker.at());
            for (;;) {
                const WalkEvent data = walker.NextData();
                if (data == WalkEvent::kRefused)
                    return refused(walker.refusal(), walker.refusalAt());
                if (data == WalkEvent::kEntryEnd) break;
            }
        }
    }
    std::fclose(f);
    return "";
}

TEST(RecordOrder, SequencesTakenAndRefused) {
    const Rec head{REC_TREE_HEAD, 0, 4}, headData{REC_DATA, 1, 0}, meta{REC_FILE_META, 0, 24};
    const Rec base{REC_DELTA_BASE}, piece{REC_DICTIONARY}, lastPiece{REC_DICTIONARY, 1};
    const Rec folder{REC_TREE_FOLDER}, removal{REC_TREE_REMOVE}, top{REC_TREE_TOP};
    const Rec end{REC_END}, signature{REC_SIGNATURE}, unknown{0x7F};
    const Rec tree = Info(REC_TREE_ENTRY);
    const struct {
        const char* what;
        std::vector<Rec> records;
        std::string outcome;
    } cases[] = {
        {"empty file", {}, ""},
        {"flat entries, dictionary, end",
         {piece, lastPiece, Info(), Data(), Info(), Data(), end},
         ""},
        {"first writer's entry closed by the next",
         {Info(), {REC_DATA, 0, DATA_BLOCK_SIZE}, Info(), end},
         ""},
        {"unknown kinds passed over", {unknown, Info(), Data(), unknown}, ""},
        {"delta entry", {base, Info(), Data()}, ""},
        {"tree patch in its order",
         {head, headData, top, folder, meta, base, tree, Data(), meta, tree, Data(), removal,
          signature},
         ""},
        {"dictionary piece not followed by the rest",
         {piece, Info(), Data()},
         "dictionary ends before its last piece @1"},
        {"dictionary cut off by the file's end",
         {piece},
         "dictionary ends before its last piece @1"},
        {"base before no entry", {base, folder}, "base record without its entry @0"},
        {"base at the end", {Info(), Data(), base, end}, "base record without its entry @2"},
        {"two bases", {base, base, Info()}, "base record without its entry @0"},
        {"metadata before a flat entry",
         {meta, Info(), Data()},
         "metadata record without its tree entry @0"},
        {"metadata at the file's end", {meta}, "metadata record without its tree entry @0"},
        {"metadata after a base", {base, meta, tree}, "base record without its entry @0"},
        {"tree entry without metadata",
         {tree, Data()},
         "tree entry without its metadata record @0"},
        {"tree head twice", {head, headData, head, headData}, "tree head out of place @2"},
        {"tree head behind a folder", {folder, head, headData}, "tree head out of place @1"},
        {"tree head without data", {head, Info()}, "tree head without its data record @1"},
        {"tree head's data not flagged",
         {head, {REC_DATA, 0, 0}},
         "tree head without its data record @1"},
        {"tree head's data not empty",
         {head, {REC_DATA, 1, 3}},
         "tree head without its data record @1"},
        {"tree head at the file's end", {head}, "tree head without its data record @1"},
        {"data outside an entry", {Data()}, "data record outside an entry @0"},
        {"data behind a flagged record",
         {Info(), Data(), Data()},
         "data record outside an entry @2"},
        {"entry cut off by a folder",
         {Info(), Data(0), folder},
         "entry ends before its last record @2"},
        {"entry cut off by the file's end",
         {Info(), Data(0)},
         "entry ends before its last record @2"},
        {"record of another archive",
         {Info(), {REC_DATA, 1, 10, SIG_ARCHIVE}},
         "record of another archive @1"},
        {"records behind the signature",
         {Info(), Data(), signature, end},
         "records behind the signature @3"},
    };
    for (const auto& c : cases) EXPECT_EQ(Walk(c.records), c.outcome) << c.what;
}

// Unpacking passes over the data of an entry whose kind it does not know; the check refuses
// it, and every other rule holds for both.
TEST(RecordOrder, LooseDataWhenUnpacking) {
    const auto passed = RecordWalker::LooseData::kPassedOver;
    const Rec unknown{0x07}, base{REC_DELTA_BASE};
    EXPECT_EQ(Walk({Info(), Data(), unknown, Data(), Info(), Data()}, passed), "");
    EXPECT_EQ(Walk({Info(), Data(), unknown, Data(), Info(), Data()}),
              "data record outside an entry @3");
    EXPECT_EQ(Walk({base, Data(), Info(), Data()}, passed), "base record without its entry @0");
}

}  // namespace
}  // namespace mktest
