// patch and archive: building a patch file or a plain archive from host files.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>

#include "pack/commands.h"
#include "pack/common.h"
#include "pack/entries.h"
#include "pack/options.h"
#include "pack/progress.h"
#include "pack/signing.h"
#include "archive/tree_writer.h"
#include "common/unique_fd.h"

namespace mendpack {
namespace {

// Why mendkit would refuse an entry of this stored name, or empty when it takes it.
std::string NameRefusal(const std::string& stored) {
    // The switch has no default, so a result not listed here drops to the general refusal at the
    // end and the name is still refused. CheckFiles reads an empty string as acceptance and prints
    // anything else behind the file's name.
    switch (ArcCheckStoredName(stored.c_str())) {
        case ARC_NAME_OK:
            return {};
        case ARC_NAME_TOO_LONG:
            return "name longer than " + std::to_string(NAME_MAX_STORED) + " characters";
        case ARC_NAME_CONTROL:
            return "name holds a control character (a byte below 0x20, or 0x7F), which mendkit "
                   "refuses";
        case ARC_NAME_NO_BASE:
            return "name ends in a folder separator";
        case ARC_NAME_DOTS:
            return "name ends in . or .., which mendkit refuses";
        case ARC_NAME_SLASH:
            return "name holds a slash, which mendkit refuses";
    }
    return "name refused";
}

// Compares whole parts between backslashes, not substrings: "..\lib\x" and "a\..\x" give true,
// "a..b\x" gives false. The last part has no backslash behind it; it is still compared before the
// search gives up.
bool HasDotDot(std::string_view stored) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = stored.find('\\', start);
        if (stored.substr(start, end == std::string_view::npos ? end : end - start) == "..")
            return true;
        if (end == std::string_view::npos) return false;
        start = end + 1;
    }
}

bool IsAbsolute(std::string_view stored) {
    return !stored.empty() && (stored.front() == '\\' || (stored.size() >= 2 && stored[1] == ':'));
}

// The folder `dir` (stored as `stored`) and everything in it, in name order, parents first.
bool WalkTree(const std::string& dir, const std::string& stored, std::vector<Input>* inputs) {
    // The folder's own entry goes in before its contents are read, and the recursion does the same
    // below it, which is what puts parents first. An empty folder therefore still yields one
    // entry. On failure the entries pushed so far stay in `inputs`, so the caller must give up on
    // the list.
    Input folder;
    folder.host = dir;
    folder.stored = stored;
    folder.tree = folder.folder = true;
    inputs->push_back(std::move(folder));
    std::vector<std::string> names;
    {
        // The names are collected and the directory closed at the end of this block, before any
        // recursion, so a deep tree does not hold one open directory per level.
        const common::UniqueDir d(::opendir(dir.c_str()));
        if (!d) {
            Fail(dir, std::strerror(errno));
            return false;
        }
        while (const dirent* e = ::readdir(d.get())) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
    }
    // readdir gives names in whatever order the file system has them; sorting makes the entry
    // order depend on the names alone.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string host = dir + "/" + name;
        // Backslash separates the parts of a stored name, so a host file called "a\b" would turn
        // into a file "b" in a folder "a".
        if (name.find('\\') != std::string::npos) {
            Fail(host, "names with backslashes cannot be stored");
            return false;
        }
        struct stat st {};
        // lstat rather than stat: a link is recorded as a link and not walked into, so a link to a
        // parent folder cannot make the recursion endless.
        if (::lstat(host.c_str(), &st) != 0) {
            Fail(host, std::strerror(errno));
            return false;
        }
        if (S_ISDIR(st.st_mode)) {
            if (!WalkTree(host, stored + "\\" + name, inputs)) return false;
        } else if (S_ISREG(st.st_mode)) {
            Input in;
            in.host = host;
            in.stored = stored + "\\" + name;
            in.tree = true;
            in.size = static_cast<std::uint64_t>(st.st_size);
            inputs->push_back(std::move(in));
        } else if (S_ISLNK(st.st_mode)) {
            Input in;
            in.stored = stored + "\\" + name;
            if (!ReadLink(host, &in)) return false;
            inputs->push_back(std::move(in));
        } else {
            // A socket, pipe or device ends the whole walk with an error instead of being skipped,
            // so the result does not silently lack something the folder holds.
            Fail(host, "not a regular file, folder or link");
            return false;
        }
    }
    return true;
}

// -R: every operand a file or a folder stored under its path.
bool CheckTreeFiles(const std::vector<std::string>& files, std::vector<Input>* inputs) {
    // Taken by value because the operand is trimmed below: "././lib/" becomes "lib". The size
    // tests keep "/" and "./" from being cut down to nothing.
    for (std::string file : files) {
        // Remembered before the slashes are cut off, since afterwards "link/" and "link" look the
        // same and the choice between the link and its folder would be lost.
        const bool slash = file.size() > 1 && file.back() == '/';
        while (file.size() > 1 && file.back() == '/') file.pop_back();
        while (file.rfind("./", 0) == 0 && file.size() > 2) file.erase(0, 2);
        std::string stored;
        if (!ToStoredName(file, &stored)) {
            Fail(file, "names with backslashes cannot be stored");
            return false;
        }
        // Tests the operand before anything is looked up on disk. Names found further down by
        // WalkTree have not been through this test; the loop at the end covers them.
        if (ArcCheckTreeName(stored.c_str()) != 1) {
            Fail(file,
                 "a tree path must stay below the installation: no absolute name, no . "
                 "or .. part, no control character");
            return false;
        }
        struct stat st {};
        // A link given is carried as the link, as a link in a folder given is; given with a
        // slash behind it, it names the folder it leads to.
        if (!slash && ::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            Input in;
            in.stored = stored;
            if (!ReadLink(file, &in)) return false;
            inputs->push_back(std::move(in));
            continue;
        }
        // stat follows links, so an operand that had a slash behind it is judged by what it leads
        // to. The access test reports an unreadable operand here, before any output is begun.
        if (::stat(file.c_str(), &st) != 0 || ::access(file.c_str(), R_OK) != 0) {
            Fail(file, std::strerror(errno));
            return false;
        }
        if (S_ISDIR(st.st_mode)) {
            if (!WalkTree(file, stored, inputs)) return false;
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            Fail(file, "not a regular file or folder");
            return false;
        }
        Input in;
        in.host = file;
        in.stored = stored;
        in.tree = true;
        in.size = static_cast<std::uint64_t>(st.st_size);
        inputs->push_back(std::move(in));
    }
    // Maps each stored path, with letter case folded away, to the host path that claimed it first.
    // The check runs after all operands are expanded, because clashes can arise between operands
    // as well as within one.
    std::map<std::string, std::string> seen;
    for (const Input& in : *inputs) {
        // The limit is on the stored path as a whole, not on its last part, so a short name deep
        // in a tree can exceed it.
        if (in.stored.size() > NAME_MAX_STORED) {
            Fail(in.host, "path longer than " + std::to_string(NAME_MAX_STORED) + " characters");
            return false;
        }
        if (ArcCheckTreeName(in.stored.c_str()) != 1) {
            Fail(in.host, "name holds a control character, which mendkit refuses");
            return false;
        }
        // A repeated folder is let through, a repeated file or link is not. Given "lib" and
        // "lib/sub", the second entry for the folder lib\sub passes, but a file in it, now listed
        // twice, is an error.
        if (auto [it, fresh] = seen.emplace(common::Folded(in.stored), in.host);
            !fresh && !in.folder) {
            Fail(in.host, "would unpack onto the same name as " + it->second);
            return false;
        }
    }
    return true;
}

}  // namespace

// Fills in everything about a link but its stored name, which the callers set. It also marks the
// entry as a tree entry, so one link is enough to make AddAll use the tree writer.
bool ReadLink(const std::string& host, Input* in) {
    in->host = host;
    in->tree = in->link = true;
    // One byte more than the longest target allowed. readlink cuts off a longer target without an
    // error, so a result that fills the buffer is how an overlong one is recognised.
    std::string target(ARC_LINK_TARGET_MAX + 1, '\0');
    const ssize_t got = ::readlink(host.c_str(), target.data(), target.size());
    if (got < 0) {
        Fail(host, std::strerror(errno));
        return false;
    }
    // readlink adds no terminating zero; the length it returns is the sole mark of where the
    // target ends.
    target.resize(static_cast<std::size_t>(got));
    bool control = false;
    for (const char c : target) control = control || common::IsControl(c);
    if (target.empty() || target.size() > ARC_LINK_TARGET_MAX || control) {
        Fail(host, "a link whose target mendkit would refuse (longer than " +
                       std::to_string(ARC_LINK_TARGET_MAX) + " bytes, or a control character)");
        return false;
    }
    in->linkTarget = std::move(target);
    // Taken from the moved-to string, as `target` may no longer hold the text. A link counts in
    // the progress and totals with the length of its target.
    in->size = in->linkTarget.size();
    return true;
}

// The link's stored path is passed along with its target because a relative target depends on
// where the link lies: "../x" stays inside from lib\sub but leads out from the top. Stops at the
// first link that leaves; with `allow` none is examined.
bool CheckLinks(const std::vector<Input>& inputs, bool allow) {
    if (allow) return true;
    for (const Input& in : inputs) {
        if (!in.link || ArcLinkLeaves(in.stored.c_str(), in.linkTarget.c_str()) != 1) continue;
        Fail(in.host, "a link to " + in.linkTarget +
                          ", outside the installation, which mendkit refuses; "
                          "--allow-outside-links makes a patch that allows it");
        return false;
    }
    return true;
}

// Operands come first, then the names of each list in the order the lists were given. The test for
// emptiness follows the lists, since operands may be absent when a list supplies the names. Errors
// are printed here or below, so callers merely return on false.
bool CheckInputs(const CreateOptions& opt, std::vector<Input>* inputs) {
    std::vector<std::string> files = opt.files;
    for (const std::string& list : opt.lists)
        if (!ReadNameList(list, &files)) return false;
    if (files.empty()) {
        Fail(OutputLabel(opt.output),
             "no files to store: give them as operands or with --files-from");
        return false;
    }
    // Links need checking in tree mode alone: CheckFiles goes through stat, so there a link to a
    // regular file is stored as that file's contents.
    if (opt.tree) return CheckTreeFiles(files, inputs) && CheckLinks(*inputs, opt.outsideLinks);
    return CheckFiles(opt, files, inputs);
}

// The flat counterpart of CheckTreeFiles: regular files only, no folders and no link entries. Each
// file passes its name checks before the disk is asked about it, and the first failure ends the
// run.
bool CheckFiles(const CreateOptions& opt, const std::vector<std::string>& files,
                std::vector<Input>* inputs) {
    // Keyed by the last name part with case folded, because that part is the name a flat file
    // unpacks under: "a/x.so" and "b/X.so" clash though their stored names differ.
    std::map<std::string, std::string> byBase;
    std::size_t flatWithFolders = 0;
    std::string firstWithFolders;
    for (const std::string& file : files) {
        Input in;
        in.host = file;
        // Must precede the lookup on disk, which would otherwise take "-" for a file of that name.
        if (file == "-") {
            Fail(file,
                 "standard input cannot be stored; give files by name (--files-from - "
                 "reads their names)");
            return false;
        }
        if (!ToStoredName(file, &in.stored)) {
            Fail(file, "names with backslashes cannot be stored");
            return false;
        }
        // Done before the name check, so the limits apply to what is really stored: a path that is
        // too long can still pass with -b if its last part is short enough.
        if (opt.baseNames) in.stored = BaseName(in.stored);
        if (const std::string why = NameRefusal(in.stored); !why.empty()) {
            Fail(file, why);
            return false;
        }
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0 || ::access(file.c_str(), R_OK) != 0) {
            Fail(file, std::strerror(errno));
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            Fail(file, "not a regular file");
            return false;
        }
        if (auto [it, fresh] = byBase.emplace(common::Folded(BaseName(in.stored)), file); !fresh) {
            Fail(file, "would unpack onto the same name as " + it->second);
            return false;
        }
        // A file gets at most one of these remarks. In the last case the increment counts each
        // such file while the assignment runs for the first alone, so three of them later give one
        // warning, "this and 2 more files", under the first one's name.
        if (IsAbsolute(in.stored))
            Warn(file, "stored as " + in.stored +
                           ", an absolute name of this machine; -b stores base names only");
        else if (HasDotDot(in.stored))
            Warn(file, "stored as " + in.stored +
                           ", with the folders it was found in; -b stores base names only");
        else if (in.stored.find('\\') != std::string::npos && flatWithFolders++ == 0)
            firstWithFolders = file;
        in.size = static_cast<std::uint64_t>(st.st_size);
        inputs->push_back(std::move(in));
    }
    // mendkit unpacks a patch's files at the top of the installation, whatever folders their
    // names carry.
    if (flatWithFolders > 0 && !opt.references.empty())
        Warn(firstWithFolders,
             flatWithFolders == 1
                 ? std::string("stored with its folders, it unpacks flat, at the top of the "
                               "installation, as its last name part; -R stores it in its folder")
                 : "this and " + std::to_string(flatWithFolders - 1) +
                       " more files stored with their folders unpack flat, at the top of the "
                       "installation, as their last name part; -R stores them in their folders");
    return true;
}

namespace {

// Shared by the callbacks of one AddAll run. They record progress and the failing input here, and
// AddAll reads `failed` afterwards to word its error.
struct AddState {
    const std::vector<Input>* inputs;
    Progress* progress;
    // The library counts from 0 within each call, so this offset turns its index into one of
    // `inputs`.
    std::size_t first = 0;  // of the files handed to AddFiles or AddEntries
    std::uint64_t done = 0;
    std::size_t failed = SIZE_MAX;  // the input that could not be added
};

// Returns 0 once the failing input is noted, 1 otherwise. `index` is relative to `state->first`,
// so that field has to be right before each library call.
int OnFileAdded(std::size_t index, int added, void* context) {
    auto* state = static_cast<AddState*>(context);
    index += state->first;
    if (added == 0) {
        state->failed = index;
        return 0;
    }
    const Input& in = (*state->inputs)[index];
    state->done += in.size;
    // Progress is measured in bytes of input, not of output, which lets it run up to the total
    // AddAll computed from the same sizes.
    state->progress->Update(state->done);
    if (Verbose())
        std::fprintf(MessageStream(), "  added %s (%llu bytes)\n", in.stored.c_str(),
                     static_cast<unsigned long long>(in.size));
    return 1;
}

// Why adding the files failed, by the system's reason the library gave.
std::string AddFailure(int error) {
    // ENOMEM and EAGAIN point to memory and threads; any other reason is put down to writing the
    // output. AddAll therefore rules out an unreadable file before it asks here.
    if (error == ENOMEM) return "out of memory while compressing the files";
    if (error == EAGAIN)
        return std::string("cannot start the compressing threads: ") + std::strerror(error);
    return CannotWrite(error);
}

// Whether the input is a delta entry (AddEntries): a file with a base.
bool ByDeltaFiles(const Input& in) { return !in.baseName.empty(); }

// Adds the per-file outcome to AddState for a run of delta entries. `deltas` is indexed within the
// run, while the inputs need `first` added: in a run starting at input 2, entry 1 is (*deltas)[1]
// but input 3.
struct DeltaState {
    AddState* add;
    const std::vector<int>* deltas;
};

int OnDeltaAdded(std::size_t index, int added, void* context) {
    auto* state = static_cast<DeltaState*>(context);
    if (OnFileAdded(index, added, state->add) == 0) return 0;
    const Input& in = (*state->add->inputs)[state->add->first + index];
    // A file with a base can still end up stored whole; its flag is then not 1 and the second line
    // is left out.
    if (Verbose() && (*state->deltas)[index] == 1)
        std::fprintf(MessageStream(), "    as a delta from %s\n", in.baseName.c_str());
    return 1;
}

// Adds every input of a flat patch or archive to `archive` in order: runs of whole files with
// AddFiles, runs of delta entries with AddEntries. The status of the first call that failed.
arc::ArcStatus AddInputs(arc::Archive& archive, const CreateOptions& opt,
                         const std::vector<Input>& inputs, const std::vector<const char*>& sources,
                         const std::vector<const char*>& names, AddState& state) {
    // Each pass handles one run and moves `i` to its end. With whole files at 0, 1 and 4 and delta
    // entries at 2 and 3, the calls are AddFiles for 0-1, AddEntries for 2-3 and AddFiles for 4,
    // with `first` at 0, 2 and 4. Every run holds at least one input, so the loop advances, and
    // the order of the inputs is kept.
    for (std::size_t i = 0; i < inputs.size();) {
        state.first = i;
        std::size_t end = i;
        if (ByDeltaFiles(inputs[i])) {
            // Filled completely before `files` takes pointers into it. Adding a string later could
            // move the others and leave those pointers dangling.
            std::vector<std::string> baseFiles;
            for (; end < inputs.size() && ByDeltaFiles(inputs[end]); ++end)
                baseFiles.push_back(ToOs2Name(inputs[end].baseFile));
            std::vector<ArcDeltaFile> files;
            for (std::size_t k = i; k < end; ++k)
                files.push_back({sources[k], names[k], baseFiles[k - i].c_str(),
                                 inputs[k].baseName.c_str(), 0});
            // AddEntries writes its outcomes here while it runs and the callback reads them, so
            // the vector must have its full size beforehand.
            std::vector<int> deltas(files.size(), 0);
            DeltaState delta{&state, &deltas};
            const auto onDelta = [&](std::size_t index, bool added) {
                return OnDeltaAdded(index, added ? 1 : 0, &delta);
            };
            if (arc::ArcStatus status =
                    archive.AddEntries(files, opt.threads, deltas.data(), onDelta);
                !status.ok())
                return status;
            i = end;
            continue;
        }
        while (end < inputs.size() && inputs[end].baseName.empty()) ++end;
        const auto onFile = [&](std::size_t index, bool added) {
            return OnFileAdded(index, added ? 1 : 0, &state);
        };
        // The arrays are passed from position `i` on, so the library's index 0 stands for input
        // `i`.
        if (arc::ArcStatus status = archive.AddFiles(sources.data() + i, names.data() + i, end - i,
                                                     opt.threads, onFile);
            !status.ok())
            return status;
        i = end;
    }
    return {};
}

// As each record of a tree patch or archive is written: the progress and what -v tells.
int OnTreeRecord(std::size_t tag, int added, int delta, void* context) {
    // `tag` is the position in `inputs` that AddTreeInputs gave with the entry, so records can
    // arrive in any order the writer picks.
    auto* state = static_cast<AddState*>(context);
    const Input& in = (*state->inputs)[tag];
    // These entries carry no file data, so they skip the byte count. One that failed does not
    // match here and goes on to OnFileAdded, which notes it as the failing input.
    if (added == 1 && (in.folder || in.remove || in.top)) {
        if (Verbose() && !in.top)
            std::fprintf(MessageStream(), in.remove ? "  removes %s%s\n" : "  folder %s%s\n",
                         in.stored.c_str(), in.folder ? "\\" : "");
        return 1;
    }
    // Tags already count from the start of `inputs`, so no offset may be added.
    state->first = 0;
    if (OnFileAdded(tag, added, state) == 0) return 0;
    if (Verbose() && delta == 1)
        std::fprintf(MessageStream(), "    as a delta from %s\n", in.baseName.c_str());
    return 1;
}

// Hands every input of a tree patch or archive to the library's tree writer, which writes
// them into `archive` in the order the format lays down. The writer's status.
arc::ArcStatus AddTreeInputs(arc::Archive& archive, const CreateOptions& opt,
                             const std::vector<Input>& inputs,
                             const std::vector<const char*>& sources,
                             const std::vector<const char*>& names, AddState& state) {
    ArcTreeWriter writer((opt.outsideLinks ? ARC_TREE_OUTSIDE_LINKS : 0u) |
                         (opt.exactCase ? ARC_TREE_EXACT_CASE : 0u));
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const Input& in = inputs[i];
        // The order of these tests matters: a folder to be removed has both `remove` and `folder`
        // set, and testing `folder` first would add it instead.
        if (in.top) {
            writer.SetTop(sources[i], i);
        } else if (in.remove) {
            if (in.folder)
                writer.AddFolderRemoval(names[i], i);
            else
                writer.AddRemoval(names[i], i, in.rename);
        } else if (in.folder) {
            writer.AddFolder(sources[i], names[i], i);
        } else if (in.link) {
            writer.AddLink(sources[i], names[i], i);
        } else {
            const std::string baseFile = ToOs2Name(in.baseFile);
            // The base's file and its stored name go together: either both are given or both are
            // null, and null means the file has no base.
            const bool hasBase = !in.baseName.empty();
            writer.AddFile(sources[i], names[i], hasBase ? baseFile.c_str() : nullptr,
                           hasBase ? in.baseName.c_str() : nullptr, i);
        }
    }
    const arc::ArcStatus status = writer.Write(archive, opt.threads, OnTreeRecord, &state);
    // The writer can fail without a callback having named an input. Its own answer is used then,
    // but does not replace one already noted.
    if (!status.ok() && state.failed == SIZE_MAX) state.failed = writer.Failed();
    return status;
}

}  // namespace

namespace {

// Writes the dictionary (when one pays and `opt.dictionary` allows) and every input into
// `archive`, the one being written; kExitOk, or the exit status with the error printed.
int AddAll(arc::Archive& archive, const CreateOptions& opt, const std::vector<Input>& inputs) {
    // The order is fixed: dictionary first, then the inputs, then the diagnosis of a failure.
    // `names`, `sources` and `sourceNames` run parallel to `inputs`, so one index serves all four.
    const std::string& output = opt.output;
    std::vector<std::string> sourceNames;
    sourceNames.reserve(inputs.size());
    // All converted names are in place before pointers to them are taken below; growing this
    // vector afterwards would invalidate them.
    for (const Input& in : inputs) sourceNames.push_back(ToOs2Name(in.host));
    std::vector<const char*> names, sources;
    names.reserve(inputs.size());
    sources.reserve(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        names.push_back(inputs[i].stored.c_str());
        sources.push_back(sourceNames[i].c_str());
    }

    // The dictionary is trained on the files carried whole: a file with a base mostly travels
    // as its delta, which the dictionary does not help, and would make it pay on paper only.
    std::vector<const char*> wholeSources, wholeNames;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (!inputs[i].baseName.empty() || inputs[i].folder || inputs[i].remove || inputs[i].link)
            continue;
        wholeSources.push_back(sources[i]);
        wholeNames.push_back(names[i]);
    }
    if (opt.dictionary && !wholeNames.empty()) {
        std::vector<std::uint8_t> dictionary(ARC_MAX_DICTIONARY);
        std::size_t size = 0;
        const arc::ArcStatus trained =
            arc::TrainDictionaryFrom(wholeSources.data(), wholeNames.data(), wholeNames.size(),
                                     dictionary.data(), dictionary.size(), &size, opt.level);
        // Running out of memory is an error, since carrying on would make the result depend on the
        // machine's free memory. Any other training failure, or a size of 0, simply means packing
        // goes on without a dictionary.
        if (trained.code == arc::ArcCode::kNoMemory)
            return Fail(OutputLabel(output), "out of memory while training the dictionary");
        if (trained.ok() && size > 0) {
            if (const arc::ArcStatus added = archive.AddDictionary(dictionary.data(), size);
                !added.ok())
                return Fail(OutputLabel(output), CannotWrite(added.error));
            if (Verbose()) std::fprintf(MessageStream(), "  dictionary of %zu bytes\n", size);
        }
    }

    std::uint64_t total = 0;
    for (const Input& in : inputs) total += in.size;
    Progress progress("packing", total, inputs.size());
    AddState state{&inputs, &progress};
    // A single tree entry sends the whole list to the tree writer, because AddInputs knows nothing
    // of folders, links or removals.
    const bool tree =
        std::any_of(inputs.begin(), inputs.end(), [](const Input& in) { return in.tree; });
    const arc::ArcStatus added = tree ? AddTreeInputs(archive, opt, inputs, sources, names, state)
                                      : AddInputs(archive, opt, inputs, sources, names, state);
    const int error = added.error;
    progress.Finish();
    if (!added.ok()) {
        // Narrows the cause step by step: the input unreadable, its base unreadable, memory short,
        // then the general reason. The files are tested again because the library's error number
        // does not tell which file it concerns; an unreadable input would otherwise be reported as
        // trouble writing the output.
        if (state.failed < inputs.size()) {
            const Input& in = inputs[state.failed];
            if (::access(in.host.c_str(), R_OK) != 0) return Fail(in.host, std::strerror(errno));
            if (!in.baseFile.empty() && ::access(in.baseFile.c_str(), R_OK) != 0)
                return Fail(in.baseFile, std::strerror(errno));
            // Memory that ran short is the file's: a patch without it is no patch of the same
            // inputs.
            if (error == ENOMEM)
                return Fail(in.host,
                            in.baseFile.empty()
                                ? "out of memory while compressing it"
                                : "out of memory while encoding it as a delta of " + in.baseFile);
            return Fail(OutputLabel(output), AddFailure(error) + " (adding " + in.host + ")");
        }
        // No input could be blamed, so the message names the output alone.
        return Fail(OutputLabel(output), AddFailure(error));
    }
    return kExitOk;
}

// What -v tells once the output is written: files and links; folders and removals apart, the
// installation's own folder in none.
void TellWritten(const CreateOptions& opt, const std::vector<Input>& inputs) {
    // Sums input sizes, so the figure is what went in, not the size of the written file. Three
    // files, one folder and two removals read as "3 files, 1200 bytes, 1 folder, 2 removals".
    std::uint64_t total = 0;
    for (const Input& in : inputs) total += in.size;
    std::size_t files = 0, folders = 0, removals = 0;
    for (const Input& in : inputs) {
        if (in.top) continue;
        // Tested before `folder`, so a folder to be removed counts as a removal.
        if (in.remove)
            ++removals;
        else if (in.folder)
            ++folders;
        else
            ++files;
    }
    std::string more;
    if (folders > 0)
        more += ", " + std::to_string(folders) + (folders == 1 ? " folder" : " folders");
    if (removals > 0)
        more += ", " + std::to_string(removals) + (removals == 1 ? " removal" : " removals");
    std::fprintf(MessageStream(), "%s: %zu %s, %llu bytes%s\n", OutputLabel(opt.output).c_str(),
                 files, files == 1 ? "file" : "files", static_cast<unsigned long long>(total),
                 more.c_str());
}

}  // namespace

// Shared by CreatePatch and CreateArchive, which differ in `create`, the step that starts the
// archive under a temporary name. The delta stream setting is made before the first entry is
// added, and the summary is printed after success alone.
int WriteInputs(const CreateOptions& opt, const std::vector<Input>& inputs, const Signer& signer,
                const CreateStep& create) {
    const int status =
        WriteOutput(opt.output, opt.level, signer, create, [&](arc::Archive& archive) {
            if (opt.deltaStreams) archive.SetDeltaStreams(true);
            return AddAll(archive, opt, inputs);
        });
    if (status == kExitOk && Verbose()) TellWritten(opt, inputs);
    return status;
}

bool CheckOutput(const std::string& output) {
    if (output.find('\\') != std::string::npos) {
        Fail(OutputLabel(output), "names with backslashes cannot be used");
        return false;
    }
    // With "-" the output itself goes to standard output, so messages have to move away before any
    // is printed there. This is why both callers run CheckOutput ahead of CheckInputs, whose
    // warnings could otherwise land among the data.
    if (output == "-") SendMessagesToStandardError();
    return true;
}

// References, output, inputs and signing key are all checked before WriteInputs is called, so a
// wrong argument fails before any packing starts.
int CreatePatch(const CreateOptions& opt) {
    if (opt.references.empty() || opt.references.size() > 3)
        return Fail(OutputLabel(opt.output), "give one to three reference files");
    std::vector<std::string> refs;
    for (const std::string& ref : opt.references) {
        std::string name;
        if (!ToStoredName(ref, &name)) return Fail(ref, "names with backslashes cannot be stored");
        // Found as mendkit finds it, letters without case when no file has exactly the name.
        char found[OUTPUT_NAME_MAX + 1];
        // The name found serves to test that the file is there and readable; what goes into
        // `refs`, and so into the patch, is the name as given. When nothing is found, the given
        // name is tried so that stat supplies the reason for the error.
        const std::string host =
            ArcFindName(name.c_str(), found, sizeof found) == 1 ? ToHostName(found) : ref;
        struct stat st {};
        if (::stat(host.c_str(), &st) != 0 || ::access(host.c_str(), R_OK) != 0)
            return Fail(ref, std::string("cannot read reference file: ") + std::strerror(errno));
        if (!S_ISREG(st.st_mode)) return Fail(ref, "reference is not a regular file");
        refs.push_back(std::move(name));
    }
    // The size counts the terminating zero, so a name of REF_PATH_SIZE - 1 characters still
    // passes.
    if (refs[0].size() >= REF_PATH_SIZE)
        return Fail(opt.references[0], "reference name longer than 259 characters");
    std::vector<Input> inputs;
    if (!CheckOutput(opt.output) || !CheckInputs(opt, &inputs)) return kExitFailed;
    if (IsAbsolute(refs[0]))
        Warn(opt.references[0],
             "the patch stores this absolute path as its reference, and mendkit looks for it "
             "there on every machine; give it relative to the installation");
    // --delta: every file rebuilt from the file of its output name here, where there is one.
    for (Input& in : inputs) {
        if (!opt.delta && !opt.deltaStreams) break;
        if (in.folder || in.link) continue;
        // The base is looked up where the file will be unpacked, relative to the current folder: a
        // flat "new/a.so" is matched with "a.so", a tree entry with its full stored path.
        const std::string base = in.tree ? in.stored : BaseName(in.stored);
        struct stat st {};
        // A missing base is no error: the file keeps an empty `baseName` and is carried whole.
        if (::stat(ToHostName(base).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        in.baseFile = ToHostName(base);
        // A filled `baseName` is what marks the input as a delta entry later on, in AddInputs,
        // AddTreeInputs and the choice of files for the dictionary.
        in.baseName = base;
    }
    Signer signer;
    if (!signer.Load(opt.signKey, opt.passwordFile)) return kExitFailed;

    // Gives null for a reference that was not supplied: with two references, ref(2) is null. The
    // pointers lead into `refs`, which must stay unchanged until WriteInputs returns.
    const auto ref = [&](std::size_t i) { return i < refs.size() ? refs[i].c_str() : nullptr; };
    return WriteInputs(opt, inputs, signer, [&](arc::Archive& archive, const std::string& os2Temp) {
        const arc::ArcStatus created = archive.CreatePatch(os2Temp.c_str(), ref(0), ref(1), ref(2));
        switch (created.code) {
            case arc::ArcCode::kOk:
                return kExitOk;
            case arc::ArcCode::kIncomplete:
                // An error number of 0 would print as success, so EIO stands in for it.
                return Fail(opt.references[0],
                            std::string("cannot read reference file: ") +
                                std::strerror(created.error != 0 ? created.error : EIO));
            default:
                return Fail(OutputLabel(opt.output), CannotWrite(created.error));
        }
    });
}

// Follows the same steps as CreatePatch without references or bases. As nothing here sets
// `baseName`, flat files all go through AddFiles.
int CreateArchive(const CreateOptions& opt) {
    std::vector<Input> inputs;
    if (!CheckOutput(opt.output) || !CheckInputs(opt, &inputs)) return kExitFailed;
    Signer signer;
    if (!signer.Load(opt.signKey, opt.passwordFile)) return kExitFailed;
    return WriteInputs(opt, inputs, signer, [&](arc::Archive& archive, const std::string& os2Temp) {
        // Any failure to start the archive is reported as a failure to write the output, since no
        // other file is involved at this point.
        const arc::ArcStatus created = archive.Open(os2Temp.c_str(), true);
        if (created.ok()) return kExitOk;
        return Fail(OutputLabel(opt.output), CannotWrite(created.error));
    });
}

}  // namespace mendpack
