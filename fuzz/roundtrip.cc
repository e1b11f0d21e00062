// Fuzz target: what the writer writes, the reader reads back byte for byte.
//
// The input describes a few files:
//   byte 0      bit 0: a patch (1) or a plain archive (0)
//   byte 1      number of files, 1 + value % 4
//   per file    one byte n, then 1 + n % 24 name bytes; two bytes of length and one byte
//               whose value % 3 adds that many times 65536
//   the rest    the pool the files' contents are cut from, repeated as needed
// The files are created in a private directory, added with ArcAddFile, and read back with
// ArcScan and ArcExtractEntry. Names with a control byte are written but refused on reading.
// Names differ in more than case: entries whose names differ only in case are one file.
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/names.h"
#include "archive/mendarc.h"
#include "fuzz/workspace.h"

namespace {

constexpr std::size_t kMaxInput = 4096;
constexpr std::size_t kMaxTotal = 160 * 1024;

struct File {
    std::string name;
    std::vector<std::uint8_t> content;
    bool acceptable = true;
};

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    const std::uint8_t* Rest() const { return data_ + pos_; }
    std::size_t RestSize() const { return size_ - pos_; }

private:
    const std::uint8_t* data_;
    std::size_t size_, pos_ = 0;
};

std::vector<File> Describe(const std::uint8_t* data, std::size_t size, bool* patch) {
    Input in(data, size);
    *patch = (in.Byte() & 1) != 0;
    const int count = 1 + in.Byte() % 4;
    std::vector<File> files(static_cast<std::size_t>(count));
    std::vector<std::size_t> lengths;
    std::set<std::string> seen;
    std::size_t total = 0;
    for (File& f : files) {
        const int n = 1 + in.Byte() % 24;
        for (int i = 0; i < n; ++i) {
            char c = static_cast<char>(in.Byte());
            // Bytes no host file name can hold, or that separate parts of a name.
            if (c == '\0' || c == '/' || c == '\\') c = '_';
            f.name += c;
            if (common::IsControl(c)) f.acceptable = false;
        }
        if (f.name == "." || f.name == "..") f.name += '_';
        while (!seen.insert(common::Folded(f.name)).second) f.name += '+';
        std::size_t length = in.Byte();
        length |= std::size_t{in.Byte()} << 8;
        length += std::size_t{in.Byte() % 3u} * 65536;
        if (total + length > kMaxTotal) length = kMaxTotal - total;
        total += length;
        lengths.push_back(length);
    }
    const std::uint8_t* pool = in.Rest();
    const std::size_t poolSize = in.RestSize();
    std::size_t at = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        files[i].content.resize(lengths[i]);
        for (std::uint8_t& b : files[i].content) {
            b = poolSize > 0 ? pool[at % poolSize] : static_cast<std::uint8_t>(at);
            ++at;
        }
    }
    return files;
}

struct EntryCheck {
    const std::vector<File>* files;
    std::size_t next = 0;
};

int CheckEntry(const ArcEntryInfo* entry, void* context) {
    auto* check = static_cast<EntryCheck*>(context);
    if (check->next >= check->files->size()) fuzz::Broken("the scan found an entry too many");
    const File& f = (*check->files)[check->next++];
    if (entry->dataLength != f.content.size()) fuzz::Broken("the scan gives another length");
    if (entry->dataCrc != CrcBuffer(f.content.data(), static_cast<std::uint32_t>(f.content.size())))
        fuzz::Broken("the scan gives another CRC");
    const std::string name = entry->name;
    if (name.size() < f.name.size() || name.compare(name.size() - f.name.size(), f.name.size(), f.name) != 0)
        fuzz::Broken("the scan gives another name");
    return 1;
}

int Progress(const char*) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxInput) return 0;
    bool patch = false;
    const std::vector<File> files = Describe(data, size, &patch);

    fuzz::Workspace& ws = fuzz::Workspace::Get();
    const std::string src = ws.EmptyDir("src");
    const std::string out = ws.EmptyDir("out");
    const std::string archive = ws.Path("archive");
    const std::string ref = ws.Path("reference");
    static const std::uint8_t kRef[] = "reference";
    if (!fuzz::WriteFile(ref, kRef, sizeof kRef)) fuzz::Broken("cannot write the reference");
    for (const File& f : files)
        if (!fuzz::WriteFile(src + "/" + f.name, f.content.data(), f.content.size()))
            fuzz::Broken("cannot write a source file");

    // Write.
    const std::string archiveName = fuzz::Os2Name(archive);
    if (patch) {
        if (ArcOpenPatch(archiveName.c_str(), ARC_CREATE, fuzz::Os2Name(ref).c_str(), nullptr,
                         nullptr) != PATCH_OK)
            fuzz::Broken("cannot create the patch");
    } else if (ArcOpen(archiveName.c_str(), ARC_CREATE) != 1) {
        fuzz::Broken("cannot create the archive");
    }
    for (const File& f : files)
        if (ArcAddFile(fuzz::Os2Name(src + "/" + f.name).c_str()) != 1) fuzz::Broken("ArcAddFile failed");
    if (ArcClose() != 1) fuzz::Broken("ArcClose failed");

    // Read back.
    if (patch) {
        if (ArcOpenPatch(archiveName.c_str(), ARC_APPLY, nullptr, nullptr, nullptr) != PATCH_OK)
            fuzz::Broken("the patch does not fit its own reference");
    } else if (ArcOpen(archiveName.c_str(), ARC_READ) != 1) {
        fuzz::Broken("cannot open the archive");
    }
    EntryCheck check{&files};
    ArcScanReport report;
    if (ArcScan(ARC_SCAN_EXPAND, nullptr, CheckEntry, &check, &report) != 1 || check.next != files.size())
        fuzz::Broken("the archive written does not pass the scan");
    if (ArcScan(ARC_SCAN_CHECK, nullptr, nullptr, nullptr, &report) != 1)
        fuzz::Broken("the archive written does not pass the check");

    const std::string destination = fuzz::Os2Name(out);
    for (const File& f : files) {
        const int r = ArcExtractEntry(nullptr, destination.c_str(), Progress);
        if (!f.acceptable) {
            if (r != 0 || ArcExtractResult() != ARC_BAD_NAME) fuzz::Broken("a control byte passed");
            continue;
        }
        if (r != 1) fuzz::Broken("an entry did not extract");
        if (fuzz::ReadFile(out + "/" + f.name) != f.content) fuzz::Broken("other bytes came back");
    }
    if (ArcExtractEntry(nullptr, destination.c_str(), Progress) != 0 || ArcExtractResult() != ARC_NO_ENTRY)
        fuzz::Broken("the archive does not end after its entries");
    ArcClose();
    return 0;
}
