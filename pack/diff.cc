// diff: a patch from two release folders. Every file of NEW that is new or changed goes in,
// rebuilt from its base in OLD by one delta stream or by delta blocks, whichever is smaller
// (with --delta-blocks by blocks only), whole when neither pays or it has no base; files alike
// in both are left out; files only in OLD stay where they are (a patch cannot delete files).
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pack/commands.h"
#include "pack/common.h"
#include "pack/compare.h"
#include "pack/entries.h"
#include "pack/options.h"
#include "pack/signing.h"

namespace mendpack {
namespace {

// Writes the patch of `inputs` under the header for `refName` and `crcs`, signed when asked.
int WritePatch(const CreateOptions& opt, const std::string& refName, const std::uint32_t crcs[3],
               const std::vector<Input>& inputs) {
    Signer signer;
    if (!signer.Load(opt.signKey, opt.passwordFile)) return kExitFailed;
    return WriteInputs(opt, inputs, signer, CreatePatchStep(opt.output, refName.c_str(), crcs));
}

// Releases with folders: a tree patch, every file under its path with its mode and time.
int DiffTrees(const DiffOptions& opt, const TreeComparison& tree, const std::string& refName,
              const std::uint32_t crcs[3]) {
    const CreateOptions& create = opt.create;
    const std::string label = OutputLabel(create.output);
    // NEW's own folder first: its mode and time are the installation's once the rest is done.
    std::vector<Input> inputs(1);
    inputs[0].host = opt.newDir;
    inputs[0].tree = inputs[0].folder = inputs[0].top = true;
    for (const TreeChange& c : tree.changes) {
        // A rename in case only: the old file's removal directly ahead of the new one, so
        // that the commit moves the old one away first.
        if (!c.renames.empty()) {
            Input gone;
            gone.host = opt.oldDir + "/" + c.renames;
            gone.stored = ToOs2Name(c.renames);
            gone.tree = gone.remove = gone.rename = true;
            inputs.push_back(std::move(gone));
        }
        Input in;
        in.host = opt.newDir + "/" + c.path;
        in.stored = ToOs2Name(c.path);
        in.tree = true;
        in.folder = c.folder;
        in.size = c.size;
        if (c.link && !ReadLink(in.host, &in)) return kExitFailed;
        if (ArcCheckTreeName(in.stored.c_str()) != 1)
            return Fail(in.host, "a path mendkit would refuse (too long, or a control character)");
        if (!c.base.empty()) {
            in.baseFile = opt.oldDir + "/" + c.base;
            in.baseName = ToOs2Name(c.base);
        }
        inputs.push_back(std::move(in));
    }
    // Files and folders only in OLD are removed (the tree writer puts the folders last, the
    // deepest first).
    for (std::size_t i = 0; i < tree.onlyOld.size(); ++i) {
        Input in;
        in.host = opt.oldDir + "/" + tree.onlyOld[i];
        in.stored = ToOs2Name(tree.onlyOld[i]);
        in.tree = in.remove = true;
        in.folder = tree.onlyOldFolder[i];
        inputs.push_back(std::move(in));
    }
    if (!CheckLinks(inputs, create.outsideLinks)) return kExitFailed;
    CreateOptions written = create;
    written.exactCase = tree.exactCase;
    written.deltaStreams = !opt.blocks;
    if (tree.exactCase && !create.exactCase && !Quiet())
        std::fprintf(MessageStream(), "%s: names match exactly, as %s and %s differ only in case; "
                     "the patch is for installations whose file system tells case\n",
                     label.c_str(), tree.caseTwins[0].c_str(), tree.caseTwins[1].c_str());
    if (Verbose())
        std::fprintf(MessageStream(), "%s: %zu new or changed files and folders, %zu files alike, "
                     "%zu only in %s\n", label.c_str(), tree.changes.size(), tree.same,
                     tree.onlyOld.size(), opt.oldDir.c_str());
    return WritePatch(written, refName, crcs, inputs);
}

// The mode a flat patch gives a file it creates, as far as its information record carries
// it: the usual 0666 less the umask (0644 here), the write bits cleared when it is read-only.
bool FlatCreatesMode(mode_t mode) { return mode == 0644 || mode == 0444; }

// Why a flat patch cannot carry the change from OLD to NEW (a file it would have to remove,
// a mode it would lose), naming the file; empty when it can. A flat patch holds files at the
// top only: releases with folders or links are trees already.
std::string FlatCannotCarry(const DiffOptions& opt, const TreeComparison& tree) {
    for (std::size_t i = 0; i < tree.onlyOld.size(); ++i)
        return opt.oldDir + "/" + tree.onlyOld[i] + ": removed, and a flat patch cannot remove files";
    for (const TreeChange& c : tree.changes) {
        if (c.folder || c.link) continue;
        struct stat now {}, before {};
        const std::string file = opt.newDir + "/" + c.path;
        if (::lstat(file.c_str(), &now) != 0) return file + ": " + std::strerror(errno);
        const mode_t mode = now.st_mode & 07777;
        char octal[8];
        std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
        if (::lstat((opt.oldDir + "/" + c.path).c_str(), &before) == 0) {
            // A replaced file keeps the mode it has; only the read-only attribute travels.
            if ((before.st_mode & 07777) != mode)
                return file + ": its mode changes to " + std::string(octal) +
                       ", which a flat patch cannot carry";
        } else if (!FlatCreatesMode(mode)) {
            return file + ": new with mode " + std::string(octal) +
                   ", which a flat patch cannot give it (it makes 0644, or 0444 read-only)";
        }
    }
    return {};
}

}  // namespace

int Diff(const DiffOptions& opt) {
    const CreateOptions& create = opt.create;
    const std::string label = OutputLabel(create.output);
    if (create.references.empty() || create.references.size() > 3)
        return Fail(label, "give one to three reference files");
    if (!CheckOutput(create.output)) return kExitFailed;
    for (const std::string* dir : {&opt.oldDir, &opt.newDir}) {
        struct stat st {};
        if (::stat(dir->c_str(), &st) != 0) return Fail(*dir, std::strerror(errno));
        if (!S_ISDIR(st.st_mode)) return Fail(*dir, "not a folder");
    }

    // The reference: a name inside OLD, stored as given; its version there is accepted, and
    // each further one adds the version of that file.
    std::string refName;
    const std::string& ref = create.references[0];
    if (!ToStoredName(ref, &refName)) return Fail(ref, "names with backslashes cannot be stored");
    if (refName.size() >= REF_PATH_SIZE) return Fail(ref, "reference name longer than 259 characters");
    std::uint32_t crcs[3] = {};
    for (std::size_t i = 0; i < create.references.size(); ++i) {
        const std::string path = i == 0 ? opt.oldDir + "/" + ref : create.references[i];
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            CrcFile(ToOs2Name(path).c_str(), &crcs[i]) != 1)
            return Fail(path, "cannot read reference file");
    }
    // A slot left at 0 would accept an empty reference file: it repeats the first version.
    for (std::size_t i = create.references.size(); i < 3; ++i) crcs[i] = crcs[0];

    TreeComparison tree;
    std::string error;
    if (!CompareTrees(opt.oldDir, opt.newDir, create.exactCase, &tree, &error)) {
        std::fflush(stdout);
        std::fprintf(stderr, "mendpack: %s\n", error.c_str());
        return kExitFailed;
    }
    if (opt.flat && tree.tree)
        return Fail(opt.newDir, "releases with folders or links need a tree patch; leave out --flat");
    const std::string needsTree = tree.tree || opt.tree ? std::string() : FlatCannotCarry(opt, tree);
    if (opt.flat && !needsTree.empty()) {
        std::fflush(stdout);
        std::fprintf(stderr, "mendpack: %s; leave out --flat for a tree patch\n", needsTree.c_str());
        return kExitFailed;
    }
    if (tree.tree || opt.tree || !needsTree.empty()) {
        if (!needsTree.empty() && Verbose())
            std::fprintf(MessageStream(), "%s: a tree patch, since %s\n", label.c_str(), needsTree.c_str());
        return DiffTrees(opt, tree, refName, crcs);
    }

    ReleaseComparison comparison;
    if (!CompareReleases(opt.oldDir, opt.newDir, &comparison, &error)) {
        std::fflush(stdout);
        std::fprintf(stderr, "mendpack: %s\n", error.c_str());
        return kExitFailed;
    }
    // Files only in OLD made it a tree patch above: a flat one has none to remove.

    // Every file is stored under its name in NEW, and rebuilt from its base in OLD.
    CreateOptions entries = create;
    entries.baseNames = true;
    entries.deltaStreams = !opt.blocks;
    std::vector<std::string> files;
    for (const ReleaseChange& c : comparison.changes) files.push_back(opt.newDir + "/" + c.name);
    std::vector<Input> inputs;
    if (!CheckFiles(entries, files, &inputs)) return kExitFailed;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const std::string& base = comparison.changes[i].base;
        if (base.empty()) continue;
        inputs[i].baseFile = opt.oldDir + "/" + base;
        inputs[i].baseName = base;
    }
    if (Verbose())
        std::fprintf(MessageStream(), "%s: %zu new or changed, %zu alike, %zu only in %s\n",
                     label.c_str(), comparison.changes.size(), comparison.same,
                     comparison.onlyOld.size(), opt.oldDir.c_str());
    return WritePatch(entries, refName, crcs, inputs);
}

}  // namespace mendpack
