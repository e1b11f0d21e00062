// Fuzz target: the patch reader and the check before applying, over arbitrary bytes.
//
// The input is read twice. As it stands, through ArcOpenForReading and both scan modes. Then
// as mendkit would apply it: a plain archive as it is, anything else behind a header that
// names this process's own reference file (so the version check passes and no name from the
// input is ever opened), checked, unpacked into a private directory under a stage and either
// committed or discarded.
//
// What must hold besides "no crash, no leak, no undefined behaviour":
// - a patch that passes the expanding scan passes the checking scan;
// - a patch that passes the check with a destination unpacks every entry it counted and ends
//   at the end of the archive;
// - a run that did not end there leaves nothing in the output directory once discarded.
//
// The output directory holds the base that the seeds' delta entries are made against, so that
// delta blocks are rebuilt from it, and mutated patches ask it for ranges of every kind.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/delta_base.h"
#include "common/endian.h"
#include "archive/mendarc.h"
#include "fuzz/workspace.h"

namespace {

constexpr std::size_t kMaxInput = 1 << 20;
constexpr int kMaxEntries = 4096;

int Progress(const char*) { return 0; }

struct Setup {
    std::string input, patch, out, destination;
    std::vector<std::uint8_t> header;  // a patch header that fits the reference file
};

const Setup& Prepare() {
    static const Setup setup = [] {
        fuzz::Workspace& ws = fuzz::Workspace::Get();
        Setup s;
        s.input = ws.Path("input");
        s.patch = ws.Path("patch");
        s.out = ws.Path("out");
        s.destination = fuzz::Os2Name(s.out);
        const std::string ref = ws.Path("reference");
        static const std::uint8_t kRef[] = "reference file of the fuzzing workspace";
        if (!fuzz::WriteFile(ref, kRef, sizeof kRef)) fuzz::Broken("cannot write the reference");
        const std::string refName = fuzz::Os2Name(ref);
        if (refName.size() >= REF_PATH_SIZE) fuzz::Broken("workspace path too long");
        s.header.assign(PATCHHEADER_SIZE, 0);
        std::memcpy(s.header.data(), refName.data(), refName.size());
        le::Store32(s.header.data() + REF_PATH_SIZE, CrcBuffer(kRef, sizeof kRef));
        return s;
    }();
    return setup;
}

void ScanAsItStands(const Setup& s) {
    ArcHeaderInfo header;
    if (ArcOpenForReading(s.input.c_str(), &header) != 1) return;
    ArcScanReport check, expand;
    const int checked = ArcScan(ARC_SCAN_CHECK, nullptr, nullptr, nullptr, &check);
    const int expanded = ArcScan(ARC_SCAN_EXPAND, nullptr, nullptr, nullptr, &expand);
    if (expanded == 1 && checked != 1) fuzz::Broken("expanding scan passed, check failed");
    if (expanded == 1 && check.entries != expand.entries) fuzz::Broken("scans count differently");
    ArcClose();
}

void Apply(const Setup& s, bool plainArchive) {
    fuzz::Workspace::Get().EmptyDir("out");
    const std::vector<std::uint8_t>& base = fuzz::DeltaBase();
    if (!fuzz::WriteFile(s.out + "/" + fuzz::kDeltaBaseName, base.data(), base.size()))
        fuzz::Broken("cannot write the base");
    const std::string& file = plainArchive ? s.input : s.patch;
    if (plainArchive ? ArcOpen(file.c_str(), ARC_READ) != 1
                     : ArcOpenPatch(file.c_str(), ARC_APPLY, nullptr, nullptr, nullptr) != PATCH_OK)
        return;
    ArcScanReport check, expand;
    const int checked = ArcScan(ARC_SCAN_CHECK, s.destination.c_str(), nullptr, nullptr, &check);
    const int expanded = ArcScan(ARC_SCAN_EXPAND, s.destination.c_str(), nullptr, nullptr, &expand);
    if (expanded == 1 && checked != 1) fuzz::Broken("expanding scan passed, check failed");

    ArcBeginStage();
    int entries = 0;
    while (entries < kMaxEntries && ArcExtractEntry(nullptr, s.destination.c_str(), Progress) == 1)
        ++entries;
    const ArcExtractOutcome outcome = ArcExtractResult();
    if (expanded == 1) {
        if (outcome != ARC_NO_ENTRY) fuzz::Broken("a sound archive did not unpack to its end");
        if (static_cast<std::uint64_t>(entries) != expand.entries)
            fuzz::Broken("unpacked another number of entries than the scan counted");
    }
    if (outcome == ARC_NO_ENTRY) {
        if (ArcCommitStage(nullptr) != 1) fuzz::Broken("could not commit a complete stage");
    } else {
        ArcDiscardStage();
        if (fuzz::ListDir(s.out) != std::vector<std::string>{fuzz::kDeltaBaseName} ||
            fuzz::ReadFile(s.out + "/" + fuzz::kDeltaBaseName) != base)
            fuzz::Broken("a discarded stage left files behind");
    }
    ArcClose();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxInput) return 0;
    const Setup& s = Prepare();
    if (!fuzz::WriteFile(s.input, data, size)) fuzz::Broken("cannot write the input");
    ScanAsItStands(s);

    const bool plainArchive = size >= 2 && le::Load16(data) == SIG_ARCHIVE;
    if (!plainArchive) {
        std::vector<std::uint8_t> patch = s.header;
        if (size > PATCHHEADER_SIZE) patch.insert(patch.end(), data + PATCHHEADER_SIZE, data + size);
        if (!fuzz::WriteFile(s.patch, patch.data(), patch.size())) fuzz::Broken("cannot write the patch");
    }
    Apply(s, plainArchive);
    return 0;
}
