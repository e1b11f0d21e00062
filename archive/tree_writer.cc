// The tree writer: records handed in any order, written in the format's (tree_writer.h).
#include "archive/tree_writer.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <map>
#include <set>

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

int ArcTreeWriter::WriteOne(const Record& r, ArcTreeFn onRecord, void* context) {
    stopped_ = r.tag;
    errno = 0;
    int ok = 0;
    switch (r.kind) {
        case Kind::kTop:
            ok = ArcAddTreeTop(r.source.c_str());
            break;
        case Kind::kFolder:
            ok = ArcAddTreeFolder(r.source.c_str(), r.name.c_str());
            break;
        case Kind::kLink:
            ok = ArcAddTreeLink(r.source.c_str(), r.name.c_str());
            break;
        case Kind::kRemoval:
            ok = ArcAddTreeRemoval(r.name.c_str());
            break;
        case Kind::kFolderRemoval:
            ok = ArcAddTreeFolderRemoval(r.name.c_str());
            break;
        case Kind::kFile:
            break;
    }
    if (ok != 1) {
        failed_ = r.tag;
        return 0;
    }
    return onRecord == nullptr || onRecord(r.tag, 1, 0, context) != 0 ? 1 : 0;
}

int ArcTreeWriter::WriteFiles(const std::vector<const Record*>& run, unsigned threads,
                              ArcTreeFn onRecord, void* context) {
    stopped_ = run.front()->tag;
    std::vector<ArcDeltaFile> files;
    files.reserve(run.size());
    for (const Record* r : run)
        files.push_back({r->source.c_str(), r->name.c_str(),
                         r->hasBase ? r->baseFile.c_str() : nullptr,
                         r->hasBase ? r->baseName.c_str() : nullptr, 1});
    std::vector<int> deltas(run.size(), 0);
    struct Reporting {
        ArcTreeWriter* writer;
        const std::vector<const Record*>& run;
        const std::vector<int>& deltas;
        ArcTreeFn onRecord;
        void* context;
    } reporting{this, run, deltas, onRecord, context};
    const auto onFile = [](std::size_t index, int added, void* raw) -> int {
        auto* rep = static_cast<Reporting*>(raw);
        const std::size_t tag = rep->run[index]->tag;
        if (added != 1 && rep->writer->failed_ == kNoTag) rep->writer->failed_ = tag;
        if (rep->onRecord == nullptr) return added == 1 ? 1 : 0;
        return rep->onRecord(tag, added == 1 ? 1 : 0, rep->deltas[index], rep->context);
    };
    errno = 0;
    return ArcAddDeltaFiles(files.data(), files.size(), threads, deltas.data(), onFile, &reporting);
}

int ArcTreeWriter::Write(unsigned threads, ArcTreeFn onRecord, void* context) {
    failed_ = stopped_ = kNoTag;
    if (memoryShort_) {
        errno = ENOMEM;
        return 0;
    }
    if (flags_ != 0 && ArcSetTreeFlags(flags_) != 1) {
        errno = EINVAL;
        return 0;
    }
    try {
        const std::vector<const Record*> order = Ordered();
        for (std::size_t i = 0; i < order.size();) {
            if (order[i]->kind != Kind::kFile) {
                if (WriteOne(*order[i], onRecord, context) != 1) return 0;
                ++i;
                continue;
            }
            std::vector<const Record*> run;
            for (; i < order.size() && order[i]->kind == Kind::kFile; ++i) run.push_back(order[i]);
            if (WriteFiles(run, threads, onRecord, context) != 1) return 0;
        }
    } catch (const std::exception&) {
        errno = ENOMEM;
        return 0;
    }
    return 1;
}
