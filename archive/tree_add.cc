// Adding tree entries and folders.
#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <memory>

#include "current.h"
#include "delta_write.h"
#include "entry_write.h"
#include "os2.h"
#include "pak.h"
#include "tree.h"

int ArcAddTreeFile(const char* source, const char* name, unsigned threads) {
    try {
        return arc::AddEntry(source, name, nullptr, nullptr, threads, nullptr, true);
    } catch (const std::exception&) {
        errno = ENOMEM;
        return 0;
    }
}

int ArcAddTreeDeltaFile(const char* source, const char* name, const char* baseFile,
                        const char* baseName, unsigned threads, int* delta) {
    if (baseFile == nullptr) return 0;
    try {
        return arc::AddEntry(source, name, baseFile, baseName, threads, delta, true);
    } catch (const std::exception&) {
        errno = ENOMEM;
        return 0;
    }
}

int ArcAddTreeFolder(const char* source, const char* name) {
    arc::CurrentArchive& cur = arc::Current();
    if (!cur.file || !cur.writing || source == nullptr || name == nullptr ||
        !arc::AcceptableTreeName(name))
        return 0;
    try {
        struct stat st{};
        if (::stat(HostPath(source).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
        arc::FolderRecord folder;
        folder.name = name;
        folder.meta.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
        folder.meta.seconds = st.st_mtim.tv_sec;
        folder.meta.nanoseconds = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
        const std::vector<std::uint8_t> bytes = arc::EncodeFolderRecord(folder);
        void* raw = nullptr;
        if (PakCompress(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &raw, PAK_COMPRESS,
                        arc::kWriterEffort) != PAK_OK)
            return 0;
        const std::unique_ptr<void, decltype(&DosFreeMem)> block(raw, &DosFreeMem);
        if (!arc::WriteRecord(cur, REC_TREE_FOLDER, static_cast<std::uint32_t>(bytes.size()), raw, 0))
            return 0;
        return std::fflush(cur.file.get()) == 0 && std::ferror(cur.file.get()) == 0 ? 1 : 0;
    } catch (const std::exception&) {
        errno = ENOMEM;
        return 0;
    }
}

int ArcCheckTreeName(const char* storedName) {
    return storedName != nullptr && arc::AcceptableTreeName(storedName) ? 1 : 0;
}

namespace {
int AddRemoval(const char* name, std::uint8_t what) {
    arc::CurrentArchive& cur = arc::Current();
    if (!cur.file || !cur.writing || name == nullptr || !arc::AcceptableTreeName(name)) return 0;
    try {
        const std::vector<std::uint8_t> bytes = arc::EncodeRemoval(name, what);
        void* raw = nullptr;
        if (PakCompress(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &raw, PAK_COMPRESS,
                        arc::kWriterEffort) != PAK_OK)
            return 0;
        const std::unique_ptr<void, decltype(&DosFreeMem)> block(raw, &DosFreeMem);
        if (!arc::WriteRecord(cur, REC_TREE_REMOVE, static_cast<std::uint32_t>(bytes.size()), raw, 0))
            return 0;
        return std::fflush(cur.file.get()) == 0 && std::ferror(cur.file.get()) == 0 ? 1 : 0;
    } catch (const std::exception&) {
        errno = ENOMEM;
        return 0;
    }
}
}  // namespace

int ArcAddTreeRemoval(const char* name) { return AddRemoval(name, arc::kRemoveFile); }
int ArcAddTreeFolderRemoval(const char* name) { return AddRemoval(name, arc::kRemoveFolder); }
