#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "archive/archive.h"
#include "archive/base.h"
#include "archive/commit.h"
#include "common/endian.h"
#include "platform/os2.h"
#include "compress/pak.h"
#include "platform/signals.h"

namespace arc {
namespace {

constexpr std::size_t kStreamBuffer = 256 * 1024;
constexpr std::size_t kOffRefCrc = REF_PATH_SIZE;

bool Usable(const char* name) { return name != nullptr && name[0] != '\0'; }

// Makes `f`, opened for reading, a regular file: a pipe or socket is read whole into a
// private temporary file, which is read instead, so that every later pass reads the same
// bytes from the start. False for anything else that is no regular file (a device, a
// directory), or when the copy fails.
bool RegularCopy(common::UniqueFile& f) {
    struct stat st{};
    if (::fstat(fileno(f.get()), &st) != 0) return false;
    if (S_ISREG(st.st_mode)) return true;
    if (!S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode)) return false;
    common::UniqueFile copy(std::tmpfile());
    if (!copy) return false;
    auto chunk = std::make_unique_for_overwrite<char[]>(kStreamBuffer);
    for (;;) {
        if (platform::PendingSignal() != 0) return false;
        const std::size_t n = std::fread(chunk.get(), 1, kStreamBuffer, f.get());
        if (n > 0 && std::fwrite(chunk.get(), 1, n, copy.get()) != n) return false;
        if (n < kStreamBuffer) break;
    }
    if (std::ferror(f.get()) || std::fflush(copy.get()) != 0 || std::fseek(copy.get(), 0, SEEK_SET) != 0)
        return false;
    f = std::move(copy);
    return true;
}

// Opens `name` (an OS/2 name) as the stream of `cur`. False, with none open, on failure.
bool OpenStream(CurrentArchive& cur, const char* name, bool write, std::uint16_t signature) {
    if (!Usable(name)) return false;
    common::UniqueFile f(std::fopen(HostPath(name).c_str(), write ? "wb" : "rb"));
    if (!f) return false;
    if (!write && !RegularCopy(f)) return false;
    auto buffer = std::make_unique_for_overwrite<char[]>(kStreamBuffer);
    std::setvbuf(f.get(), buffer.get(), _IOFBF, kStreamBuffer);
    cur.file = std::move(f);
    cur.buffer = std::move(buffer);
    cur.signature = signature;
    cur.writing = write;
    cur.recordsWritten = false;
    cur.hasDictionary = false;
    cur.effort = kWriterEffort;
    cur.deltaStreams = false;
    cur.treeFlags = 0;
    cur.treeHead = false;
    cur.dictionary.Clear();
    cur.walk.Reset();
    cur.names.Clear();
    cur.proving = false;
    cur.checked = ReadProof::Seal{};
    return true;
}

// Closes the stream and reports whether everything written reached the file.
bool CloseStream(CurrentArchive& cur) {
    DiscardStaged(cur);
    // A dictionary, and the bases found sound, belong to one archive.
    cur.dictionaryInUse.reset();
    cur.bases.Clear();
    cur.hasBaseFolder = false;
    cur.dictionary.Clear();
    cur.names.Clear();
    cur.roots.clear();
    if (!cur.file) return true;
    std::FILE* f = cur.file.release();
    const bool hadError = std::ferror(f) != 0;
    const bool closed = std::fclose(f) == 0;
    cur.buffer.reset();
    return !cur.writing || (closed && !hadError);
}

int OpenForApply(CurrentArchive& cur) {
    std::uint8_t* header = cur.header;
    if (std::fread(header, 1, PATCHHEADER_SIZE, cur.file.get()) != PATCHHEADER_SIZE) {
        CloseStream(cur);
        return PATCH_ERR_OPEN;
    }
    // A name that runs past its field is no name; the header is unreadable.
    if (std::memchr(header, '\0', REF_PATH_SIZE) == nullptr) {
        CloseStream(cur);
        return PATCH_ERR_OPEN;
    }
    // A file that is no patch at all (an archive of another kind, a program) must not be taken
    // for a patch of another installation: behind the header stands a record of a patch, or
    // nothing.
    std::uint8_t signature[2];
    const std::size_t got = std::fread(signature, 1, sizeof signature, cur.file.get());
    if (got != 0 && (got != sizeof signature || le::Load16(signature) != SIG_PATCH)) {
        CloseStream(cur);
        return PATCH_ERR_NOT_PATCH;
    }
    if (std::fseek(cur.file.get(), static_cast<long>(PATCHHEADER_SIZE), SEEK_SET) != 0) {
        CloseStream(cur);
        return PATCH_ERR_OPEN;
    }
    std::clearerr(cur.file.get());
    std::uint32_t crc = 0;
    if (!CrcFile(reinterpret_cast<const char*>(header), &crc)) {
        CloseStream(cur);
        return PATCH_ERR_INCOMPLETE;
    }
    for (int slot = 0; slot < 3; ++slot) {
        if (le::Load32(header + kOffRefCrc + 4 * slot) == crc) {
            cur.proving = DrawProofKey(cur.proofKey);
            return PATCH_OK;
        }
    }
    CloseStream(cur);
    return PATCH_ERR_VERSION;
}

// Writes the header for `refPath` (shorter than REF_PATH_SIZE) and the accepted CRC-32 values.
int WriteHeader(CurrentArchive& cur, const char* refPath, std::size_t length,
                const std::uint32_t refCrc[3]) {
    std::uint8_t* header = cur.header;
    std::memset(header, 0, PATCHHEADER_SIZE);
    std::memcpy(header, refPath, length);
    for (int slot = 0; slot < 3; ++slot) le::Store32(header + kOffRefCrc + 4 * slot, refCrc[slot]);
    if (std::fwrite(header, 1, PATCHHEADER_SIZE, cur.file.get()) != PATCHHEADER_SIZE ||
        std::fflush(cur.file.get()) != 0) {
        CloseStream(cur);
        return PATCH_ERR_OPEN;
    }
    return PATCH_OK;
}

int OpenForCreate(CurrentArchive& cur, const char* ref1, const char* ref2, const char* ref3) {
    const char* refs[3] = {ref1, ref2, ref3};
    std::uint32_t crcs[3] = {};
    for (int slot = 0; slot < 3; ++slot) {
        if (slot > 0 && refs[slot] == nullptr) continue;
        if (!CrcFile(refs[slot], &crcs[slot])) {
            CloseStream(cur);
            return PATCH_ERR_INCOMPLETE;
        }
    }
    const std::size_t length = std::strlen(ref1);
    if (length >= REF_PATH_SIZE) {
        CloseStream(cur);
        return PATCH_ERR_INCOMPLETE;
    }
    return WriteHeader(cur, ref1, length, crcs);
}

// What ArcOpenPatch's results are as a status, and back.
ArcStatus PatchStatus(int rc) {
    switch (rc) {
        case PATCH_OK:
            return {};
        case PATCH_ERR_OPEN:
            return {ArcCode::kCannotOpen, "cannot open the patch"};
        case PATCH_ERR_VERSION:
            return {ArcCode::kWrongVersion, "reference file of another version"};
        case PATCH_ERR_INCOMPLETE:
            return {ArcCode::kIncomplete, "cannot read the reference file"};
        case PATCH_ERR_NOT_PATCH:
            return {ArcCode::kNotPatch, "not a patch"};
        default:
            return {ArcCode::kDamaged, "unknown result"};
    }
}

// Runs `call` with errno cleared and keeps in its status, when it fails, the errno value the
// call left (0 for none). errno is then as the call left it, or as it was before when the call
// left none, as it would be had it not been cleared.
template <typename Call>
ArcStatus WithSystemError(Call&& call) {
    const int before = errno;
    errno = 0;
    ArcStatus status = call();
    const int left = errno;
    if (!status.ok()) status.error = left;
    errno = left != 0 ? left : before;
    return status;
}

}  // namespace

ArcStatus WriteStatus(const CurrentArchive& cur, bool written, int error) {
    if (written) return {};
    const int saved = errno;
    ArcStatus status;
    if (!cur.file || !cur.writing) {
        status = {ArcCode::kNotOpen, "no archive is being written"};
    } else if (error == ENOMEM) {
        status = {ArcCode::kNoMemory, "out of memory"};
    } else if (error == EAGAIN) {
        status = {ArcCode::kNoThreads, "cannot start threads"};
    } else {
        status = {ArcCode::kWriteFailed, error != 0 ? std::strerror(error) : "not written"};
    }
    status.error = error;
    errno = saved;
    return status;
}

int PatchResultOf(const ArcStatus& status) {
    switch (status.code) {
        case ArcCode::kOk:
            return PATCH_OK;
        case ArcCode::kWrongVersion:
            return PATCH_ERR_VERSION;
        case ArcCode::kIncomplete:
            return PATCH_ERR_INCOMPLETE;
        case ArcCode::kNotPatch:
            return PATCH_ERR_NOT_PATCH;
        default:
            return PATCH_ERR_OPEN;
    }
}

Archive& DefaultArchive() {
    // Never destroyed: what the process leaves open at its exit stays as it is (stdio writes out
    // its buffer), as an archive of a run that is cut short does, and nothing runs in the order
    // of static destruction.
    static Archive* const archive = new Archive;
    return *archive;
}

ArcStatus Archive::OpenPatch(const char* name) {
    return WithSystemError([&] {
        CloseStream(state_);
        if (!OpenStream(state_, name, false, SIG_PATCH)) return PatchStatus(PATCH_ERR_OPEN);
        return PatchStatus(OpenForApply(state_));
    });
}

ArcStatus Archive::CreatePatch(const char* name, const char* ref1, const char* ref2,
                               const char* ref3) {
    return WithSystemError([&] {
        CloseStream(state_);
        if (!OpenStream(state_, name, true, SIG_PATCH)) return PatchStatus(PATCH_ERR_OPEN);
        return PatchStatus(OpenForCreate(state_, ref1, ref2, ref3));
    });
}

ArcStatus Archive::CreatePatch(const char* name, const char* refPath,
                               const std::uint32_t refCrc[3]) {
    return WithSystemError([&] {
        CloseStream(state_);
        if (refPath == nullptr || refCrc == nullptr) return PatchStatus(PATCH_ERR_OPEN);
        const std::size_t length = std::strlen(refPath);
        if (length == 0 || length >= REF_PATH_SIZE) return PatchStatus(PATCH_ERR_OPEN);
        if (!OpenStream(state_, name, true, SIG_PATCH)) return PatchStatus(PATCH_ERR_OPEN);
        return PatchStatus(WriteHeader(state_, refPath, length, refCrc));
    });
}

ArcStatus Archive::Open(const char* name, bool write) {
    return WithSystemError([&]() -> ArcStatus {
        CloseStream(state_);
        if (!OpenStream(state_, name, write, SIG_ARCHIVE))
            return {ArcCode::kCannotOpen, "cannot open the archive"};
        return {};
    });
}

ArcStatus Archive::Close() {
    return WithSystemError([&]() -> ArcStatus {
        if (CloseStream(state_)) return {};
        return {ArcCode::kWriteFailed, "the archive's data did not reach the file"};
    });
}

int Archive::fd() const { return state_.file ? fileno(state_.file.get()) : -1; }

void Archive::SetBaseFolder(const char* folder) {
    state_.hasBaseFolder = folder != nullptr;
    state_.baseFolder = folder != nullptr ? folder : "";
}

void Archive::BeginStage() {
    DiscardStaged(state_);
    state_.staging = true;
    state_.unpackedBytes = 0;
    state_.unpackedEntries = 0;
    if (state_.proving) state_.unpacking.Start(state_.proofKey);
}

void Archive::DiscardStage() { DiscardStaged(state_); }

bool Archive::StageReadWhatWasChecked() {
    if (!state_.proving || !state_.unpacking.active()) return false;
    const ReadProof::Seal unpacked =
        state_.unpacking.Finish(PATCHHEADER_SIZE + state_.unpackedBytes, state_.unpackedEntries);
    return unpacked == state_.checked;
}

ArcStatus Archive::CommitStage() {
    CurrentArchive& cur = state_;
    bool ok = false;
    try {
        platform::Root* root =
            RootAt(cur, cur.stageRoot.empty() ? std::string(".") : cur.stageRoot);
        cur.failure = Failure{};
        if (root == nullptr) {
            cur.failure.error = errno;
            cur.failure.name = ".\\";
        } else {
            ok = CommitStaged(*root, cur.staged, cur.madeFolders, cur.folderMeta, &cur.failure);
        }
    } catch (const std::bad_alloc&) {
        // Memory is taken before the journal is written; a journal already written stays
        // for the next run to act on.
        ok = false;
        cur.failure.error = ENOMEM;
    }
    // What is left of the stage (nothing, once committed) goes.
    if (ok) {
        cur.staged.Clear();
        cur.madeFolders.clear();
    }
    DiscardStaged(cur);
    if (ok) return {};
    return {ArcCode::kWriteFailed, "cannot put " + cur.failure.name + " in place",
            cur.failure.error};
}

void StageList::Add(std::string_view outputName, const common::TempSuffix& suffix,
                    std::uint32_t crc) {
    const std::size_t need = outputName.size() + 1 + kSuffixLength + kCrcLength;
    if (blocks_.empty() || blocks_.back().size() + need > blocks_.back().capacity()) {
        blocks_.emplace_back();
        blocks_.back().reserve(std::max(kBlockSize, need));
    }
    std::string& block = blocks_.back();
    block.append(outputName);
    block.push_back('\0');
    block.append(suffix.data(), kSuffixLength);
    std::uint8_t crcBytes[kCrcLength];
    le::Store32(crcBytes, crc);
    block.append(reinterpret_cast<const char*>(crcBytes), kCrcLength);
}

void DiscardStaged(CurrentArchive& cur) {
    platform::Root* root = cur.stageRoot.empty() ? nullptr : RootAt(cur, cur.stageRoot);
    if (root != nullptr) {
        cur.staged.ForEach([&](std::string_view outputName, const common::TempSuffix& suffix,
                               std::uint32_t) {
            if (!outputName.empty() && (outputName.front() == kRemovalMark || outputName.front() == kFolderRemovalMark))
                outputName.remove_prefix(1);
            platform::Place place;
            if (root->Locate(common::TempBeside(HostPath(outputName), suffix), &place))
                ::unlinkat(place.dir(), place.name.c_str(), 0);
        });
        for (auto it = cur.madeFolders.rbegin(); it != cur.madeFolders.rend(); ++it) root->Rmdir(*it);
        if (cur.stageMarked) UnmarkStage(*root);
        // Nothing was changed: every folder keeps the times it had.
        root->RestoreTimes();
    }
    cur.staged.Clear();
    cur.staging = false;
    cur.stageMarked = false;
    cur.markedFolders.clear();
    cur.madeFolders.clear();
    cur.folderMeta.clear();
    cur.stageRoot.clear();
}

platform::Root* RootAt(CurrentArchive& cur, const std::string& hostRoot) {
    auto [it, fresh] = cur.roots.try_emplace(hostRoot.empty() ? std::string(".") : hostRoot);
    if (fresh) {
        auto root = std::make_unique<platform::Root>();
        if (!root->Open(it->first)) {
            const int error = errno;
            cur.roots.erase(it);
            errno = error;
            return nullptr;
        }
        it->second = std::move(root);
    }
    return it->second.get();
}

std::string RootOf(const char* destination) {
    std::string root = destination != nullptr ? HostPath(destination) : std::string(".");
    while (!root.empty() && root.back() == '/') root.pop_back();
    return root.empty() ? std::string(".") : root;
}

}  // namespace arc

using arc::DefaultArchive;

int ArcOpenPatch(const char* patchName, int mode, const char* ref1, const char* ref2,
                 const char* ref3) {
    arc::Archive& archive = DefaultArchive();
    return arc::PatchResultOf(mode != 0 ? archive.OpenPatch(patchName)
                                        : archive.CreatePatch(patchName, ref1, ref2, ref3));
}

int ArcCreatePatch(const char* patchName, const char* refPath, const std::uint32_t refCrc[3]) {
    return arc::PatchResultOf(DefaultArchive().CreatePatch(patchName, refPath, refCrc));
}

int ArcOpen(const char* archiveName, int mode) {
    return DefaultArchive().Open(archiveName, mode == 0).ok() ? 1 : 0;
}

int ArcClose() { return DefaultArchive().Close().ok() ? 1 : 0; }

ArcExtractOutcome ArcExtractResult() { return DefaultArchive().state().lastOutcome; }

void ArcSetBaseFolder(const char* folder) { DefaultArchive().SetBaseFolder(folder); }

void ArcBeginStage() { DefaultArchive().BeginStage(); }

void ArcDiscardStage() { DefaultArchive().DiscardStage(); }

int ArcCommitStage(const char** failedName) {
    arc::Archive& archive = DefaultArchive();
    if (archive.CommitStage().ok()) return 1;
    if (failedName != nullptr) *failedName = archive.failure().name.c_str();
    return 0;
}
