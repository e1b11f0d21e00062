// Writes the seed corpus of the fuzz targets and the bad inputs of the replay tests, all made
// by the library's own writer and then, for the bad ones, damaged in one place each.
//
//   make_seeds SOURCE_DIR
//
// writes SOURCE_DIR/fuzz/corpus/{patch_reader,block,roundtrip,signature}/ and
// SOURCE_DIR/tests/data/bad/.
// The files are committed; run it again only when the format changes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/base.h"
#include "delta/delta.h"
#include "fuzz/delta_base.h"
#include "fuzz/delta_input.h"
#include "archive/delta_write.h"
#include "fuzz/dictionary.h"
#include "common/endian.h"
#include "archive/mendarc.h"
#include "platform/os2.h"
#include "sign/mendsign.h"
#include "compress/pak.h"
#include "fuzz/patch_edit.h"
#include "fuzz/signing_key.h"
#include "fuzz/workspace.h"

namespace {

namespace fs = std::filesystem;
using patchedit::Bytes;

Bytes Pattern(std::size_t n, std::uint32_t seed, bool text) {
    Bytes b(n);
    std::uint32_t x = seed;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        b[i] = text ? static_cast<std::uint8_t>("abcdefgh ijkl\n"[(x >> 16) % 14])
                    : static_cast<std::uint8_t>(x >> 16);
    }
    return b;
}

void Put(const std::string& path, const Bytes& b) {
    if (!fuzz::WriteFile(path, b.data(), b.size())) fuzz::Broken("cannot write a file");
}

// Builds a patch (with `reference`) or a plain archive of `names`, inside the current directory.
Bytes Build(const char* reference, const std::vector<std::string>& names) {
    const char* out = "built.tmp";
    const int rc = reference != nullptr ? (ArcOpenPatch(out, ARC_CREATE, reference, nullptr, nullptr) == PATCH_OK)
                                        : ArcOpen(out, ARC_CREATE);
    if (rc != 1) fuzz::Broken("cannot create");
    for (const std::string& n : names)
        if (ArcAddFile(n.c_str()) != 1) fuzz::Broken("cannot add");
    if (ArcClose() != 1) fuzz::Broken("cannot close");
    Bytes b = fuzz::ReadFile(out);
    fs::remove(out);
    return b;
}

// A patch of `names` whose blocks use a dictionary of at most `capacity` bytes trained from them.
Bytes BuildWithDictionary(const char* reference, const std::vector<std::string>& names,
                          std::size_t capacity) {
    std::vector<const char*> list;
    for (const std::string& n : names) list.push_back(n.c_str());
    Bytes dictionary(capacity);
    std::size_t size = 0;
    if (ArcTrainDictionary(list.data(), list.size(), dictionary.data(), dictionary.size(), &size) != 1)
        fuzz::Broken("no dictionary for the seed");
    const char* out = "built.tmp";
    if (ArcOpenPatch(out, ARC_CREATE, reference, nullptr, nullptr) != PATCH_OK) fuzz::Broken("cannot create");
    if (ArcAddDictionary(dictionary.data(), size) != 1) fuzz::Broken("cannot add the dictionary");
    if (ArcAddFiles(list.data(), list.size(), 1, nullptr, nullptr) != 1) fuzz::Broken("cannot add");
    if (ArcClose() != 1) fuzz::Broken("cannot close");
    Bytes b = fuzz::ReadFile(out);
    fs::remove(out);
    return b;
}

// A patch of delta entries, each {stored name, file holding the base now, base name}, every
// block a delta block whatever its size.
Bytes BuildDelta(const char* reference, const std::vector<std::array<std::string, 3>>& entries) {
    const char* out = "built.tmp";
    if (ArcOpenPatch(out, ARC_CREATE, reference, nullptr, nullptr) != PATCH_OK) fuzz::Broken("cannot create");
    arc::ForceDeltaBlocks(true);
    for (const auto& [name, baseFile, baseName] : entries)
        if (ArcAddDeltaFile(name.c_str(), name.c_str(), baseFile.c_str(), baseName.c_str(), 1, nullptr) != 1)
            fuzz::Broken("cannot add a delta entry");
    arc::ForceDeltaBlocks(false);
    if (ArcClose() != 1) fuzz::Broken("cannot close");
    Bytes b = fuzz::ReadFile(out);
    fs::remove(out);
    return b;
}

// The same entries, each one delta stream.
Bytes BuildStreams(const char* reference, const std::vector<std::array<std::string, 3>>& entries) {
    const char* out = "built.tmp";
    if (ArcOpenPatch(out, ARC_CREATE, reference, nullptr, nullptr) != PATCH_OK) fuzz::Broken("cannot create");
    if (!arc::DefaultArchive().SetDeltaStreams(true).ok()) fuzz::Broken("cannot ask for streams");
    arc::ForceDeltaBlocks(true);
    for (const auto& [name, baseFile, baseName] : entries)
        if (ArcAddDeltaFile(name.c_str(), name.c_str(), baseFile.c_str(), baseName.c_str(), 1, nullptr) != 1)
            fuzz::Broken("cannot add a stream entry");
    arc::ForceDeltaBlocks(false);
    if (ArcClose() != 1) fuzz::Broken("cannot close");
    Bytes b = fuzz::ReadFile(out);
    fs::remove(out);
    return b;
}

// A tree patch: the folder SUB, then tree entries {source, stored name, base file or empty}
// (a delta entry's base is named as its base file).
Bytes BuildTree(const char* reference, const std::vector<std::array<std::string, 3>>& entries) {
    const char* out = "built.tmp";
    if (ArcOpenPatch(out, ARC_CREATE, reference, nullptr, nullptr) != PATCH_OK) fuzz::Broken("cannot create");
    if (ArcAddTreeFolder("SUB", "SUB") != 1) fuzz::Broken("cannot add a folder");
    arc::ForceDeltaBlocks(true);
    for (const auto& [source, name, baseFile] : entries) {
        const int added = baseFile.empty()
                              ? ArcAddTreeFile(source.c_str(), name.c_str(), 1)
                              : ArcAddTreeDeltaFile(source.c_str(), name.c_str(), baseFile.c_str(),
                                                    baseFile.c_str(), 1, nullptr);
        if (added != 1) fuzz::Broken("cannot add a tree entry");
    }
    arc::ForceDeltaBlocks(false);
    if (ArcAddTreeRemoval("SUB\\GONE.TXT") != 1) fuzz::Broken("cannot add a removal");
    if (ArcClose() != 1) fuzz::Broken("cannot close");
    Bytes b = fuzz::ReadFile(out);
    fs::remove(out);
    return b;
}

// Gives `path` (a host path) a fixed mode and modification time, so that the records made of it
// are the same at every run.
void FixStatus(const char* path, mode_t mode) {
    const struct timespec times[2] = {{1700000000, 250000000}, {1700000000, 250000000}};
    if (::chmod(path, mode) != 0 || ::utimensat(AT_FDCWD, path, times, 0) != 0)
        fuzz::Broken("cannot fix a file's status");
}

// A tree patch with the record of the installation's own folder (the working folder), then the
// folder TOPSUB and a removal, both folders of a fixed mode and time. It holds no file, whose
// information record would carry its birth time.
Bytes BuildTop(const char* reference) {
    std::error_code ignored;
    fs::create_directories("TOPSUB", ignored);
    FixStatus("TOPSUB", 0750);
    const char* out = "built.tmp";
    if (ArcOpenPatch(out, ARC_CREATE, reference, nullptr, nullptr) != PATCH_OK) fuzz::Broken("cannot create");
    FixStatus(".", 0755);  // once the patch's own file is made in it
    if (ArcAddTreeTop(".") != 1 || ArcAddTreeFolder("TOPSUB", "TOPSUB") != 1 ||
        ArcAddTreeRemoval("TOPSUB\\OLD.DAT") != 1)
        fuzz::Broken("cannot add the top folder's record");
    if (ArcClose() != 1) fuzz::Broken("cannot close");
    Bytes b = fuzz::ReadFile(out);
    fs::remove(out);
    return b;
}

// A tree patch of links: the folder SUB, the file SUB\LIB.SO.1, the link SUB\LIB.SO to it and
// the link BIN.LNK to SUB\LIB.SO.1 (stored as "SUB/LIB.SO.1"), and the removal of an old link.
Bytes BuildLinks(const char* reference) {
    std::error_code ignored;
    fs::create_directories("SUB", ignored);
    Put("SUB/LIB.SO.1", Pattern(3000, 21, false));
    fs::remove("LIB.LNK", ignored);
    fs::remove("BIN.LNK", ignored);
    fs::create_symlink("LIB.SO.1", "LIB.LNK");
    fs::create_symlink("SUB/LIB.SO.1", "BIN.LNK");
    const char* out = "built.tmp";
    if (ArcOpenPatch(out, ARC_CREATE, reference, nullptr, nullptr) != PATCH_OK) fuzz::Broken("cannot create");
    if (ArcAddTreeFolder("SUB", "SUB") != 1 || ArcAddTreeFile("SUB/LIB.SO.1", "SUB\\LIB.SO.1", 1) != 1 ||
        ArcAddTreeLink("LIB.LNK", "SUB\\LIB.SO") != 1 || ArcAddTreeLink("BIN.LNK", "BIN.LNK") != 1 ||
        ArcAddTreeRemoval("SUB\\LIB.SO.0") != 1)
        fuzz::Broken("cannot add a link");
    if (ArcClose() != 1) fuzz::Broken("cannot close");
    Bytes b = fuzz::ReadFile(out);
    fs::remove(out);
    return b;
}

// The first record of `type` in a patch.
std::size_t FirstRecord(const Bytes& b, std::uint16_t type) {
    for (const patchedit::RecordAt& r : patchedit::Records(b, PATCHHEADER_SIZE))
        if (r.header.recordType == type) return r.offset;
    fuzz::Broken("no such record");
}

Bytes Block(const Bytes& input, std::uint32_t method) {
    void* raw = nullptr;
    if (PakCompress(input.data(), static_cast<std::uint32_t>(input.size()), &raw, method, 9) != PAK_OK)
        fuzz::Broken("cannot compress");
    const auto* p = static_cast<const std::uint8_t*>(raw);
    Bytes b(p, p + PAK_HEADER_SIZE + PakPayloadLength(raw));
    DosFreeMem(raw);
    return b;
}

// `file` with the signature record of the fuzz targets' key behind it.
Bytes Signed(const Bytes& file) {
    const char* out = "signed.tmp";
    Put(out, file);
    std::string why;
    if (!SignAppend(out, fuzz::SigningKey(), "timestamp:0\tfile:seed\thashed", &why))
        fuzz::Broken("cannot sign");
    Bytes b = fuzz::ReadFile(out);
    fs::remove(out);
    return b;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Cut(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }

Bytes With(Bytes b, const std::function<void(Bytes&)>& damage) {
    damage(b);
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds SOURCE_DIR\n");
        return 2;
    }
    const fs::path root = fs::absolute(argv[1]);
    const fs::path corpus = root / "fuzz" / "corpus";
    const fs::path bad = root / "tests" / "data" / "bad";
    for (const char* t : {"patch_reader", "block", "roundtrip", "signature"})
        fs::create_directories(corpus / t);
    fs::create_directories(bad);

    // Relative names only, so that no path of this machine ends up in a seed.
    const std::string work = fuzz::Workspace::Get().EmptyDir("seeds");
    if (::chdir(work.c_str()) != 0) fuzz::Broken("cannot enter the workspace");
    fs::create_directory("SUB");
    Put("REF.DAT", Pattern(64, 1, true));
    Put("A.TXT", Pattern(300, 2, true));
    Put("SUB/B.BIN", Pattern(500, 3, false));
    Put("C.DAT", {});
    Bytes longFile(70000);
    for (std::size_t i = 0; i < longFile.size(); ++i)
        longFile[i] = static_cast<std::uint8_t>("0123456789abcdef\n"[i % 17] + (i >> 14));
    Put("LONG.BIN", longFile);
    Put("EVEN.BIN", Bytes(65536, 'x'));

    const Bytes three = Build("REF.DAT", {"A.TXT", "SUB\\B.BIN", "C.DAT"});
    const Bytes big = Build("REF.DAT", {"LONG.BIN", "EVEN.BIN"});
    const Bytes plain = Build(nullptr, {"A.TXT", "C.DAT"});
    const auto rec = patchedit::Records(three, PATCHHEADER_SIZE);  // A: 0,1  B: 2,3  C: 4,5
    const std::size_t dataA = rec[1].offset, infoB = rec[2].offset, dataB = rec[3].offset;

    // Files that share most of their text, so that a dictionary pays for itself.
    std::vector<std::string> similar;
    for (std::uint32_t i = 0; i < 64; ++i) {
        Bytes text = Pattern(600, 7, true);  // the same in every file, not within one
        const Bytes own = Pattern(200, 100 + i, true);
        text.insert(text.end(), own.begin(), own.end());
        similar.push_back("S" + std::to_string(i) + ".H");
        Put(similar.back(), text);
    }
    const Bytes withDictionary = BuildWithDictionary("REF.DAT", similar, DATA_BLOCK_SIZE);
    // Enough of them for a dictionary in two pieces.
    std::vector<std::string> many;
    for (std::uint32_t i = 0; i < 96; ++i) {
        Bytes text;
        for (std::uint32_t part = 0; part < 8; ++part) {
            const Bytes shared = Pattern(700, 1000 + (i * 5 + part) % 97, true);
            text.insert(text.end(), shared.begin(), shared.end());
        }
        many.push_back("M" + std::to_string(i) + ".H");
        Put(many.back(), text);
    }
    const Bytes twoPieces = BuildWithDictionary("REF.DAT", many, DATA_BLOCK_SIZE + DATA_BLOCK_SIZE / 4);
    const auto pieces = patchedit::Records(twoPieces, PATCHHEADER_SIZE);
    if (pieces.size() < 3 || pieces[1].header.recordType != REC_DICTIONARY || pieces[1].header.lastFlag == 0)
        fuzz::Broken("no dictionary in two pieces");

    const fs::path pr = corpus / "patch_reader";
    Put(pr / "dictionary.patch", withDictionary);
    Put(pr / "dictionary-pieces.patch", twoPieces);
    Put(pr / "three.patch", three);
    Put(pr / "big.patch", big);
    Put(pr / "plain.arc", plain);
    Put(pr / "header-only.patch", Cut(three, PATCHHEADER_SIZE));
    Put(pr / "end-record.patch", With(three, [](Bytes& b) {
            std::uint8_t end[RECORDHEADER_SIZE] = {0x24, 0x13, 0x04, 0x00};
            b.insert(b.end(), end, end + sizeof end);
            b.insert(b.end(), {'t', 'r', 'a', 'i', 'l'});
        }));
    // As the first writer left them: no empty flagged record closing an empty file or a file of
    // whole blocks, and a status of zeros where it could not read one.
    const auto withoutClosing = [](const Bytes& b) {
        Bytes out(b.begin(), b.begin() + PATCHHEADER_SIZE);
        for (const patchedit::RecordAt& r : patchedit::Records(b, PATCHHEADER_SIZE)) {
            const std::size_t end = r.offset + RECORDHEADER_SIZE + r.header.storedLength;
            if (r.header.recordType == REC_DATA && r.header.uncompressedLength == 0 && r.header.lastFlag != 0)
                continue;
            out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(r.offset),
                       b.begin() + static_cast<std::ptrdiff_t>(end));
        }
        return out;
    };
    Put(pr / "first-writer.patch", withoutClosing(three));
    {
        Bytes b = withoutClosing(big);
        if (!patchedit::RewriteInfo(b, PATCHHEADER_SIZE, [](Bytes& i) { std::fill(i.begin(), i.begin() + 24, 0); }))
            fuzz::Broken("cannot rewrite");
        Put(pr / "first-writer-whole-blocks.patch", b);
    }
    Put(pr / "unknown-type.patch", With(three, [&](Bytes& b) {
            Bytes other(b.begin() + static_cast<std::ptrdiff_t>(rec[4].offset),
                        b.begin() + static_cast<std::ptrdiff_t>(rec[5].offset));
            le::Store16(other.data() + 2, 9);
            b.insert(b.begin() + static_cast<std::ptrdiff_t>(infoB), other.begin(), other.end());
        }));

    const Bytes signedThree = Signed(three);
    const auto signedRecords = patchedit::Records(signedThree, PATCHHEADER_SIZE);
    if (signedRecords.size() != rec.size() + 1 || signedRecords.back().header.recordType != REC_SIGNATURE)
        fuzz::Broken("no signature record");
    const std::size_t signatureAt = signedRecords.back().offset;
    Put(pr / "signed.patch", signedThree);
    const fs::path sg = corpus / "signature";
    Put(sg / "signed.patch", signedThree);
    Put(sg / "signed.arc", Signed(plain));
    Put(sg / "signed-empty.arc", Signed({}));
    Put(sg / "public.key", Text(SignPublicKeyText(fuzz::SigningKey().Public())));
    Put(sg / "secret.key", Text(SignSecretKeyText(fuzz::SigningKey())));

    const fs::path bl = corpus / "block";
    Put(bl / "stored", Block(Pattern(40, 5, false), PAK_STORE));
    Put(bl / "zstd", Block(Pattern(1000, 6, true), PAK_COMPRESS));
    Put(bl / "empty", Block({}, PAK_COMPRESS));
    {
        const std::vector<std::uint8_t>& d = fuzz::BlockDictionary();
        if (PakSetDictionary(d.data(), d.size()) != PAK_OK) fuzz::Broken("cannot load the dictionary");
        std::string text;
        for (int line = 0; line < 40; ++line)
            text += "line " + std::to_string(line * 7 % 40) + ": the same words again\n";
        Put(bl / "zstd-dictionary", Block(Bytes(text.begin(), text.end()), PAK_COMPRESS));
        PakClearDictionary();
    }

    fuzz::WriteDeltaSeeds(corpus / "delta");
    // Delta blocks of the code-site and word forms, of which the block service checks the head
    // and the payload's CRC.
    for (const char* form : {"sites", "words"}) {
        const Bytes seed = fuzz::ReadFile((corpus / "delta" / form).string());
        fuzz::DeltaInput in;
        if (!fuzz::ParseDeltaInput(seed, &in)) fuzz::Broken("cannot read a delta seed");
        DeltaMemoryBase reader(in.base);
        Bytes data(in.length);
        if (DeltaDecodeBlock(in.payload, reader, data.data(), data.size()) != DELTA_OK)
            fuzz::Broken("a delta seed does not decode");
        void* raw = nullptr;
        if (PakMakeDeltaBlock(in.payload.data(), static_cast<std::uint32_t>(in.payload.size()), data.data(),
                              static_cast<std::uint32_t>(data.size()), &raw) != PAK_OK)
            fuzz::Broken("cannot make a delta block");
        const auto* p = static_cast<const std::uint8_t*>(raw);
        Put(bl / (std::string("delta-") + form), Bytes(p, p + PAK_HEADER_SIZE + PakPayloadLength(raw)));
        DosFreeMem(raw);
    }

    const fs::path rt = corpus / "roundtrip";
    Put(rt / "patch-two-files", Bytes{1, 1, 4, 'A', '.', 'T', 'X', 'T', 0x2C, 0x01, 0, 3, 'B', 'I', 'N', 0, 0, 1,
                                      'h', 'e', 'l', 'l', 'o'});
    Put(rt / "archive-block-edge", Bytes{0, 0, 2, 'E', 'D', 'G', 0xFF, 0xFF, 0, 'p', 'a', 't'});
    // Two names that differ only in case, which the library takes for one file.
    Put(rt / "names-differing-in-case", Bytes{0, 1, 0, 'a', 1, 0, 0, 0, 'A', 2, 0, 0, 'x', 'y'});
    Put(rt / "control-name", Bytes{0, 1, 2, 'a', 0x01, 'b', 5, 0, 0, 2, 'o', 'k', 3, 0, 0, 'x', 'y', 'z'});

    using patchedit::Store32;
    Put(bad / "refpath-unterminated.patch", Bytes(PATCHHEADER_SIZE + 20, 'A'));
    Put(bad / "cut-in-header.patch", Cut(three, 200));
    Put(bad / "dictionary-missing.patch", With(withDictionary, [](Bytes& b) {
            const auto records = patchedit::Records(b, PATCHHEADER_SIZE);
            if (records.size() < 2 || records[0].header.recordType != REC_DICTIONARY) fuzz::Broken("no dictionary record");
            b.erase(b.begin() + static_cast<std::ptrdiff_t>(records[0].offset),
                    b.begin() + static_cast<std::ptrdiff_t>(records[1].offset));
        }));
    Put(bad / "dictionary-piece-unflagged.patch", With(twoPieces, [&](Bytes& b) {
            b[pieces[1].offset + patchedit::kRecLastFlag] = 0;
        }));
    Put(bad / "cut-in-record-header.patch", Cut(three, PATCHHEADER_SIZE + 7));
    Put(bad / "cut-in-block.patch", Cut(three, dataA + RECORDHEADER_SIZE + 30));
    Put(bad / "cut-before-data.patch", Cut(three, dataB));
    Put(bad / "stored-length-huge.patch", With(three, [&](Bytes& b) { Store32(b, dataA + patchedit::kRecStoredLength, 0xFFFFFFFF); }));
    Put(bad / "stored-length-short.patch", With(three, [&](Bytes& b) { Store32(b, dataA + patchedit::kRecStoredLength, 19); }));
    Put(bad / "payload-length-huge.patch", With(three, [&](Bytes& b) { Store32(b, dataA + patchedit::kBlockPayloadLength, 0xFFFFFFFF); }));
    Put(bad / "uncompressed-length-huge.patch", With(three, [&](Bytes& b) { Store32(b, dataA + patchedit::kBlockUncompressedLength, 0xFFFFFFFF); }));
    Put(bad / "info-length-huge.patch", With(three, [&](Bytes& b) { Store32(b, infoB + patchedit::kRecUncompressedLength, 0xFFFFFFFF); }));
    Put(bad / "data-crc.patch", With(three, [&](Bytes& b) { b[dataB + patchedit::kBlockDataCrc] ^= 0xFF; }));
    Put(bad / "payload-flip.patch", With(three, [&](Bytes& b) { b[dataB + RECORDHEADER_SIZE + PAK_HEADER_SIZE + 3] ^= 0x10; }));
    Put(bad / "no-last-record.patch", With(three, [&](Bytes& b) { b[dataB + patchedit::kRecLastFlag] = 0; }));
    Put(bad / "other-signature.patch", With(three, [&](Bytes& b) { le::Store16(b.data() + infoB, SIG_ARCHIVE); }));
    Put(bad / "data-outside-entry.patch", With(three, [&](Bytes& b) {
            b.erase(b.begin() + static_cast<std::ptrdiff_t>(infoB), b.begin() + static_cast<std::ptrdiff_t>(dataB));
        }));
    Put(bad / "plain-cut.arc", Cut(plain, plain.size() - 5));
    Put(bad / "signature-then-entry.patch", With(signedThree, [&](Bytes& b) {
            b.insert(b.end(), three.begin() + static_cast<std::ptrdiff_t>(rec[4].offset), three.end());
        }));
    Put(bad / "signature-block-crc.patch", With(signedThree, [&](Bytes& b) {
            b[signatureAt + RECORDHEADER_SIZE + PAK_HEADER_SIZE + 50] ^= 0x01;
        }));
    Put(bad / "signature-cut.patch", Cut(signedThree, signedThree.size() - 3));

    auto info = [&](const char* file, const std::function<void(Bytes&)>& edit) {
        Bytes b = three;
        if (!patchedit::RewriteInfo(b, infoB, edit)) fuzz::Broken("cannot rewrite");
        Put(bad / file, b);
    };
    info("cbfile-huge.patch", [](Bytes& i) { le::Store32(i.data() + 12, 0xFFFFFFFF); });
    info("name-dotdot.patch", [](Bytes& i) { patchedit::SetInfoName(i, "SUB\\.."); });
    info("name-slash.patch", [](Bytes& i) { patchedit::SetInfoName(i, "../../etc/passwd"); });
    info("name-control.patch", [](Bytes& i) { patchedit::SetInfoName(i, "A\x1b[2J.TXT"); });
    info("name-empty.patch", [](Bytes& i) { patchedit::SetInfoName(i, "SUB\\"); });
    info("name-unterminated.patch", [](Bytes& i) {
        patchedit::SetInfoName(i, "NONUL");
        i.resize(26 + 5);
    });
    // Delta entries against the base the patch reader's target keeps in its output directory:
    // one rebuilding the base's own name, one another name.
    const Bytes& deltaBase = fuzz::DeltaBase();
    Put(fuzz::kDeltaBaseName, deltaBase);
    Bytes changed = deltaBase;
    for (std::size_t at = 1000; at < changed.size(); at += 7919) changed[at] ^= 0x5A;
    const Bytes inserted = Pattern(300, 11, true);
    changed.insert(changed.begin() + 70000, inserted.begin(), inserted.end());
    fs::create_directory("NEW");
    Put("NEW/BASE.BIN", changed);
    Bytes grown = changed;
    const Bytes tail = Pattern(20000, 12, false);
    grown.insert(grown.end(), tail.begin(), tail.end());
    Put("GROWN.BIN", grown);
    const Bytes delta = BuildDelta("REF.DAT", {{"NEW\\BASE.BIN", "BASE.BIN", "BASE.BIN"},
                                               {"GROWN.BIN", "BASE.BIN", "BASE.BIN"}});
    Put(pr / "delta.patch", delta);

    const std::size_t firstBase = FirstRecord(delta, REC_DELTA_BASE);
    const std::size_t firstInfo = FirstRecord(delta, REC_FILEINFO);
    auto base = [&](const char* file, const std::function<void(Bytes&)>& edit) {
        Bytes b = delta;
        if (!patchedit::RewriteInfo(b, firstBase, edit)) fuzz::Broken("cannot rewrite the base record");
        Put(bad / file, b);
    };
    base("delta-base-length.patch", [](Bytes& r) { r[0] ^= 0x01; });
    base("delta-base-hash.patch", [](Bytes& r) { r[12 + 7] ^= 0x80; });
    Put(bad / "delta-without-base-record.patch", With(delta, [&](Bytes& b) {
            b.erase(b.begin() + static_cast<std::ptrdiff_t>(firstBase),
                    b.begin() + static_cast<std::ptrdiff_t>(firstInfo));
        }));
    // A base record followed by the next entry's base record, not by its entry.
    Put(bad / "delta-base-without-entry.patch", With(delta, [&](Bytes& b) {
            const auto records = patchedit::Records(b, PATCHHEADER_SIZE);
            std::size_t second = 0;
            for (const patchedit::RecordAt& r : records)
                if (r.header.recordType == REC_DELTA_BASE && r.offset != firstBase) second = r.offset;
            b.erase(b.begin() + static_cast<std::ptrdiff_t>(firstInfo),
                    b.begin() + static_cast<std::ptrdiff_t>(second));
        }));
    // Made against a longer base that ends in the new file's tail, then named after the real
    // one: its check passes where the target keeps it, and the blocks ask for bytes past its end.
    Bytes longer = deltaBase;
    longer.insert(longer.end(), tail.begin(), tail.end());
    Put("LONGER.BIN", longer);
    Bytes outside = BuildDelta("REF.DAT", {{"GROWN.BIN", "LONGER.BIN", "BASE.BIN"}});
    arc::BaseRecord actual;
    actual.name = fuzz::kDeltaBaseName;
    arc::DigestBytes(deltaBase, &actual);
    if (!patchedit::RewriteInfo(outside, FirstRecord(outside, REC_DELTA_BASE),
                                [&](Bytes& r) { r = arc::EncodeBaseRecord(actual); }))
        fuzz::Broken("cannot rewrite the base record");
    Put(bad / "delta-range-outside.patch", outside);

    // Stream entries against the same base. Bad: a piece
    // outside an entry, and the stream's last piece cut off.
    const Bytes streams = BuildStreams("REF.DAT", {{"NEW\\BASE.BIN", "BASE.BIN", "BASE.BIN"},
                                                   {"GROWN.BIN", "BASE.BIN", "BASE.BIN"}});
    Put(pr / "streams.patch", streams);
    {
        std::vector<patchedit::RecordAt> streamPieces;
        for (const patchedit::RecordAt& r : patchedit::Records(streams, PATCHHEADER_SIZE))
            if (r.header.recordType == REC_DELTA_STREAM) streamPieces.push_back(r);
        if (streamPieces.empty()) fuzz::Broken("no stream piece");
        const patchedit::RecordAt& last = streamPieces.back();
        const std::size_t end = last.offset + RECORDHEADER_SIZE + last.header.storedLength;
        Put(bad / "stream-outside-entry.patch", With(streams, [&](Bytes& b) {
                b.insert(b.begin() + PATCHHEADER_SIZE, streams.begin() + static_cast<std::ptrdiff_t>(last.offset),
                         streams.begin() + static_cast<std::ptrdiff_t>(end));
            }));
        Put(bad / "stream-cut.patch", With(streams, [&](Bytes& b) {
                b.erase(b.begin() + static_cast<std::ptrdiff_t>(last.offset),
                        b.begin() + static_cast<std::ptrdiff_t>(end));
            }));
    }

    // Tree entries: a folder, files under their paths (one empty), one rebuilt from a base, and
    // a removal.
    const Bytes tree = BuildTree("REF.DAT", {{"SUB/B.BIN", "SUB\\B.BIN", ""},
                                            {"C.DAT", "SUB\\DEEP\\C.DAT", ""},
                                            {"GROWN.BIN", "SUB\\GROWN.BIN", fuzz::kDeltaBaseName}});
    Put(pr / "tree.patch", tree);
    Put(pr / "tree-top.patch", BuildTop("REF.DAT"));
    const std::size_t firstMeta = FirstRecord(tree, REC_FILE_META);
    const std::size_t firstTree = FirstRecord(tree, REC_TREE_ENTRY);
    const std::size_t folderAt = FirstRecord(tree, REC_TREE_FOLDER);
    auto treeRecord = [&](const char* file, std::size_t at, const std::function<void(Bytes&)>& edit) {
        Bytes b = tree;
        if (!patchedit::RewriteInfo(b, at, edit)) fuzz::Broken("cannot rewrite a tree record");
        Put(bad / file, b);
    };
    // 4 GiB more than the data: the low 32 bits still agree.
    treeRecord("tree-length-4gib.patch", firstMeta, [](Bytes& r) { r[20] ^= 0x01; });
    treeRecord("tree-mode-bits.patch", firstMeta, [](Bytes& r) { r[1] |= 0x10; });
    treeRecord("tree-name-dotdot.patch", firstTree, [](Bytes& i) { patchedit::SetInfoName(i, "SUB\\..\\..\\B.BIN"); });
    treeRecord("tree-name-empty-part.patch", firstTree, [](Bytes& i) { patchedit::SetInfoName(i, "SUB\\\\B.BIN"); });
    treeRecord("tree-folder-absolute.patch", folderAt, [](Bytes& r) {
        r.resize(18);
        const std::string name = "\\ETC";
        r[16] = static_cast<std::uint8_t>(name.size() + 1);
        r.insert(r.end(), name.begin(), name.end());
        r.push_back(0);
    });
    treeRecord("tree-removal-dotdot.patch", FirstRecord(tree, REC_TREE_REMOVE), [](Bytes& r) {
        const std::string name = "SUB\\..\\..\\ETC";
        r.resize(3);
        r[1] = static_cast<std::uint8_t>(name.size() + 1);
        r.insert(r.end(), name.begin(), name.end());
        r.push_back(0);
    });
    // A removal of a path the patch also writes.
    treeRecord("tree-removal-of-written.patch", FirstRecord(tree, REC_TREE_REMOVE), [](Bytes& r) {
        const std::string name = "SUB\\B.BIN";
        r.resize(3);
        r[1] = static_cast<std::uint8_t>(name.size() + 1);
        r.insert(r.end(), name.begin(), name.end());
        r.push_back(0);
    });
    Put(bad / "tree-without-meta.patch", With(tree, [&](Bytes& b) {
            b.erase(b.begin() + static_cast<std::ptrdiff_t>(firstMeta),
                    b.begin() + static_cast<std::ptrdiff_t>(firstTree));
        }));
    // A metadata record in front of a flat entry.
    Put(bad / "tree-meta-before-flat-entry.patch", With(three, [&](Bytes& b) {
            const Bytes meta(tree.begin() + static_cast<std::ptrdiff_t>(firstMeta),
                             tree.begin() + static_cast<std::ptrdiff_t>(firstTree));
            b.insert(b.begin() + static_cast<std::ptrdiff_t>(infoB), meta.begin(), meta.end());
        }));

    // Links: the seed, and links whose targets leave the installation or cannot be targets,
    // a link's metadata that cannot be, and a head out of place.
    const Bytes links = BuildLinks("REF.DAT");
    Put(pr / "tree-links.patch", links);
    // The link SUB\LIB.SO: the second metadata record, its entry and its data record.
    std::size_t linkMeta = 0, linkEntry = 0, linkData = 0;
    {
        const auto records = patchedit::Records(links, PATCHHEADER_SIZE);
        int metas = 0;
        for (std::size_t i = 0; i + 2 < records.size() && linkMeta == 0; ++i) {
            if (records[i].header.recordType == REC_FILE_META && ++metas == 2) {
                linkMeta = records[i].offset;
                linkEntry = records[i + 1].offset;
                linkData = records[i + 2].offset;
            }
        }
        if (linkMeta == 0) fuzz::Broken("no link in the link seed");
    }
    // The records behind are rewritten first: the offsets in front of them hold.
    auto linkTarget = [&](const char* file, const std::string& target) {
        Bytes b = links;
        const auto length = static_cast<std::uint32_t>(target.size());
        if (!patchedit::RewriteInfo(b, linkData, [&](Bytes& r) { r = Text(target); }) ||
            !patchedit::RewriteInfo(b, linkEntry, [&](Bytes& r) { patchedit::Store32(r, 12, length); }) ||
            !patchedit::RewriteInfo(b, linkMeta, [&](Bytes& r) { patchedit::Store32(r, 16, length); }))
            fuzz::Broken("cannot rewrite a link");
        Put(bad / file, b);
    };
    linkTarget("tree-link-absolute.patch", "/etc/passwd");
    linkTarget("tree-link-escapes.patch", "../../etc/passwd");
    linkTarget("tree-link-dotdot-behind-name.patch", "LIB.SO.1/../../../etc");
    linkTarget("tree-link-target-nul.patch", std::string("LIB\0SO.1", 8));
    linkTarget("tree-link-target-control.patch", "LIB\nSO.1");
    auto linkRecord = [&](const char* file, std::size_t at, const std::function<void(Bytes&)>& edit) {
        Bytes b = links;
        if (!patchedit::RewriteInfo(b, at, edit)) fuzz::Broken("cannot rewrite a link record");
        Put(bad / file, b);
    };
    linkRecord("tree-link-length-zero.patch", linkMeta, [](Bytes& r) { patchedit::Store32(r, 16, 0); });
    linkRecord("tree-link-other-type.patch", linkMeta, [](Bytes& r) { r[1] = 0x60; });  // 060000
    // A head behind the first tree record.
    Put(bad / "tree-head-late.patch", With(links, [&](Bytes& b) {
            const std::size_t head = FirstRecord(b, REC_TREE_HEAD);
            const std::size_t folder = FirstRecord(b, REC_TREE_FOLDER);
            const std::size_t end = FirstRecord(b, REC_FILE_META);
            const Bytes headRecords(b.begin() + static_cast<std::ptrdiff_t>(head),
                                    b.begin() + static_cast<std::ptrdiff_t>(folder));
            const Bytes folderRecord(b.begin() + static_cast<std::ptrdiff_t>(folder),
                                     b.begin() + static_cast<std::ptrdiff_t>(end));
            Bytes swapped = folderRecord;
            swapped.insert(swapped.end(), headRecords.begin(), headRecords.end());
            std::copy(swapped.begin(), swapped.end(), b.begin() + static_cast<std::ptrdiff_t>(head));
        }));

    std::printf("seeds written under %s\n", root.c_str());
    return 0;
}
