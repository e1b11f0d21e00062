// The tree writer: records handed in any order, written in the format's (tree_writer.h).
#include "archive/tree_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <map>
#include <set>

#include "archive/entry_write.h"
#include "common/thread_pool.h"

namespace {

// The folders above `name`, the topmost first: "a", "a\b" for "a\b\c".
std::vector<std::string> Parents(const std::string& name) {
    std::vector<std::string> parents;
    for (std::size_t slash = name.find('\\'); slash != std::string::npos;
         slash = name.find('\\', slash + 1))
        parents.push_back(name.substr(0, slash));
    return parents;
}

std::size_t Depth(const std::string& name) {
    return static_cast<std::size_t>(std::count(name.begin(), name.end(), '\\'));
}

}  // namespace

// Every call that hands a record catches running short of memory, which fails Write.

void ArcTreeWriter::SetTop(const char* source, std::size_t tag) {
    try {
        top_ = Record{Kind::kTop, source != nullptr ? source : "", {}, {}, {}, false, tag};
        hasTop_ = source != nullptr;
    } catch (const std::exception&) {
        memoryShort_ = true;
    }
}

void ArcTreeWriter::AddFolder(const char* source, const char* name, std::size_t tag) {
    try {
        body_.push_back(
            Record{Kind::kFolder, source ? source : "", name ? name : "", {}, {}, false, tag});
    } catch (const std::exception&) {
        memoryShort_ = true;
    }
}

void ArcTreeWriter::AddFile(const char* source, const char* name, const char* baseFile,
                            const char* baseName, std::size_t tag) {
    try {
        const bool base = baseFile != nullptr && baseName != nullptr;
        body_.push_back(Record{Kind::kFile, source ? source : "", name ? name : "",
                               base ? baseFile : "", base ? baseName : "", base, tag});
    } catch (const std::exception&) {
        memoryShort_ = true;
    }
}

void ArcTreeWriter::AddLink(const char* source, const char* name, std::size_t tag) {
    try {
        body_.push_back(
            Record{Kind::kLink, source ? source : "", name ? name : "", {}, {}, false, tag});
    } catch (const std::exception&) {
        memoryShort_ = true;
    }
}

void ArcTreeWriter::AddRemoval(const char* name, std::size_t tag, bool rename) {
    try {
        (rename ? body_ : removals_)
            .push_back(Record{Kind::kRemoval, {}, name ? name : "", {}, {}, false, tag});
    } catch (const std::exception&) {
        memoryShort_ = true;
    }
}

void ArcTreeWriter::AddFolderRemoval(const char* name, std::size_t tag) {
    try {
        folderRemovals_.push_back(
            Record{Kind::kFolderRemoval, {}, name ? name : "", {}, {}, false, tag});
    } catch (const std::exception&) {
        memoryShort_ = true;
    }
}

std::string ArcTreeWriter::Key(const std::string& name) const {
    if ((flags_ & ARC_TREE_EXACT_CASE) != 0) return name;
    std::string key = name;
    for (char& c : key)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return key;
}

std::vector<const ArcTreeWriter::Record*> ArcTreeWriter::Ordered() const {
    std::vector<const Record*> order;
    order.reserve(1 + body_.size() + removals_.size() + folderRemovals_.size());
    if (hasTop_) order.push_back(&top_);

    // Folders not written yet, by key: each goes where it was handed or, handed behind an entry
    // inside it, just ahead of the first such entry, with the folders above it there first.
    std::multimap<std::string, const Record*> pending;
    for (const Record& r : body_)
        if (r.kind == Kind::kFolder) pending.emplace(Key(r.name), &r);
    std::set<const Record*> written;
    const auto writeFolder = [&](const Record* folder) {
        const auto [first, last] = pending.equal_range(Key(folder->name));
        for (auto it = first; it != last; ++it)
            if (it->second == folder) {
                pending.erase(it);
                break;
            }
        order.push_back(folder);
        written.insert(folder);
    };
    for (const Record& r : body_) {
        if (written.contains(&r)) continue;
        if (r.kind == Kind::kFolder) {
            writeFolder(&r);
            continue;
        }
        for (const std::string& parent : Parents(r.name))
            // The first handed of that name (they keep the order handed under one key).
            if (const auto it = pending.lower_bound(Key(parent));
                it != pending.end() && it->first == Key(parent))
                writeFolder(it->second);
        order.push_back(&r);
    }

    for (const Record& r : removals_) order.push_back(&r);

    // Folder removals: the reverse of the order handed when that puts every folder behind the
    // folders inside it, else the deepest first.
    std::vector<const Record*> folders;
    for (auto it = folderRemovals_.rbegin(); it != folderRemovals_.rend(); ++it)
        folders.push_back(&*it);
    std::set<std::string> removed;
    bool deepestFirst = true;
    for (const Record* r : folders) {
        for (const std::string& parent : Parents(r->name))
            deepestFirst = deepestFirst && !removed.contains(Key(parent));
        removed.insert(Key(r->name));
    }
    if (!deepestFirst)
        std::stable_sort(folders.begin(), folders.end(), [](const Record* a, const Record* b) {
            return Depth(a->name) > Depth(b->name);
        });
    order.insert(order.end(), folders.begin(), folders.end());
    return order;
}

arc::ArcStatus ArcTreeWriter::WriteOne(arc::Archive& archive, const Record& r, ArcTreeFn onRecord,
                                       void* context) {
    stopped_ = r.tag;
    errno = 0;
    arc::ArcStatus status;
    switch (r.kind) {
        case Kind::kTop:
            status = archive.AddTreeTop(r.source.c_str());
            break;
        case Kind::kFolder:
            status = archive.AddTreeFolder(r.source.c_str(), r.name.c_str());
            break;
        case Kind::kLink:
            status = archive.AddTreeLink(r.source.c_str(), r.name.c_str());
            break;
        case Kind::kRemoval:
            status = archive.AddTreeRemoval(r.name.c_str(), false);
            break;
        case Kind::kFolderRemoval:
            status = archive.AddTreeRemoval(r.name.c_str(), true);
            break;
        case Kind::kFile:
            break;
    }
    if (!status.ok()) {
        // A record refused for what its source is keeps the reason the look at it gave.
        if (status.error == 0) status.error = errno;
        failed_ = r.tag;
        return status;
    }
    if (onRecord != nullptr && onRecord(r.tag, 1, 0, context) == 0)
        return {arc::ArcCode::kStopped, "stopped"};
    return {};
}

// A run of files goes out in stretches: the files without a base, read a block at a time, and
// the files with one, encoded as deltas, each stretch in one call. A file that could not be
// added ends the run only when the caller says so (as one call for the run would go on); the
// first failure is the run's status.
arc::ArcStatus ArcTreeWriter::WriteFiles(arc::Archive& archive,
                                         const std::vector<const Record*>& run, unsigned threads,
                                         ArcTreeFn onRecord, void* context,
                                         std::unique_ptr<arc::AddThreads>* kept) {
    stopped_ = run.front()->tag;
    arc::ArcStatus first;
    for (std::size_t begin = 0; begin < run.size();) {
        const bool delta = run[begin]->hasBase;
        std::size_t end = begin;
        while (end < run.size() && run[end]->hasBase == delta) ++end;
        std::vector<int> deltas(end - begin, 0);
        bool halt = false;
        std::size_t reported = 0;
        const arc::AddCall onFile = [&](std::size_t index, bool added) -> int {
            ++reported;
            const std::size_t tag = run[begin + index]->tag;
            if (!added && failed_ == kNoTag) failed_ = tag;
            const int goOn = onRecord == nullptr
                                 ? (added ? 1 : 0)
                                 : onRecord(tag, added ? 1 : 0, deltas[index], context);
            if (goOn == 0) halt = true;
            return goOn;
        };
        arc::ArcStatus status;
        if (delta) {
            std::vector<ArcDeltaFile> files;
            files.reserve(end - begin);
            for (std::size_t i = begin; i < end; ++i)
                files.push_back({run[i]->source.c_str(), run[i]->name.c_str(),
                                 run[i]->baseFile.c_str(), run[i]->baseName.c_str(), 1});
            status = archive.AddEntries(files, threads, deltas.data(), onFile);
            std::FILE* out = archive.state().file.get();
            halt = halt || out == nullptr || std::ferror(out) != 0;
        } else {
            std::vector<const char*> sources, names;
            sources.reserve(end - begin);
            names.reserve(end - begin);
            for (std::size_t i = begin; i < end; ++i) {
                sources.push_back(run[i]->source.c_str());
                names.push_back(run[i]->name.c_str());
            }
            bool stopped = false;
            if (!*kept)
                *kept = std::make_unique<arc::AddThreads>(common::ThreadsFor(threads), true);
            status = arc::AddWholeFiles(archive.state(), sources.data(), names.data(), end - begin,
                                        threads, onFile, true, kept->get(), &stopped);
            halt = halt || stopped;
        }
        // A stretch that ended before its last file was reported (memory that ran short, a
        // write that failed) ends the run.
        if (!status.ok()) {
            if (halt || reported < end - begin) return status;
            if (first.ok()) first = status;
        }
        begin = end;
    }
    return first;
}

arc::ArcStatus ArcTreeWriter::Write(arc::Archive& archive, unsigned threads, ArcTreeFn onRecord,
                                    void* context) {
    failed_ = stopped_ = kNoTag;
    const arc::ArcStatus noMemory{arc::ArcCode::kNoMemory, "out of memory", ENOMEM};
    if (memoryShort_) return noMemory;
    // The threads of the files' blocks serve every run of this call and go with it.
    std::unique_ptr<arc::AddThreads> kept;
    if (flags_ != 0) {
        if (arc::ArcStatus set = archive.SetTreeFlags(flags_); !set.ok()) {
            set.error = EINVAL;
            return set;
        }
    }
    try {
        const std::vector<const Record*> order = Ordered();
        for (std::size_t i = 0; i < order.size();) {
            if (order[i]->kind != Kind::kFile) {
                if (arc::ArcStatus status = WriteOne(archive, *order[i], onRecord, context);
                    !status.ok())
                    return status;
                ++i;
                continue;
            }
            std::vector<const Record*> run;
            for (; i < order.size() && order[i]->kind == Kind::kFile; ++i) run.push_back(order[i]);
            if (arc::ArcStatus status = WriteFiles(archive, run, threads, onRecord, context, &kept);
                !status.ok())
                return status;
        }
    } catch (const std::exception&) {
        return noMemory;
    }
    return {};
}

int ArcTreeWriter::Write(unsigned threads, ArcTreeFn onRecord, void* context) {
    const arc::ArcStatus status = Write(arc::DefaultArchive(), threads, onRecord, context);
    if (status.ok()) return 1;
    errno = status.error;
    return 0;
}
