// Comparing two releases: which files of the new one a patch must carry, and against what.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mendpack {

struct ReleaseChange {
    std::string name;  // the file's name in the new release
    std::string base;  // the old release's file it is rebuilt from; empty: carried whole
};

struct ReleaseComparison {
    std::vector<ReleaseChange> changes;  // new or changed files, by name
    std::vector<std::string> onlyOld;    // files the new release no longer has
    std::size_t same = 0;                // files alike in both
};

// Compares the regular files directly in `oldDir` and `newDir` (subfolders are not looked
// into). A changed file's base is the old file of its name; a new file's base is an old file
// whose name differs from it only in its digits ("libfoo.so.1.2" and "libfoo.so.1.1"), the
// highest version of them when there are several, preferring one the new release dropped.
// False with `*error` ("FILE: what went wrong") when a folder or file cannot be read.
bool CompareReleases(const std::string& oldDir, const std::string& newDir,
                     ReleaseComparison* out, std::string* error);

// Two release trees compared, with their folders: paths relative to the release's folder,
// with slashes.
struct TreeChange {
    std::string path;         // in the new release
    std::string base;         // the old release's file it is rebuilt from; empty: whole
    bool folder = false;      // a folder to make, or whose mode or files changed
    bool link = false;        // a symbolic link, new or with another target (or no link before)
    std::uint64_t size = 0;
    // Names matched without case: the old release's file this one renames, its name differing
    // only in case ("README.md" for "readme.md"); it is removed, and not listed in onlyOld.
    std::string renames;
};

struct TreeComparison {
    std::vector<TreeChange> changes;   // folders ahead of what they hold, in name order
    std::vector<std::string> onlyOld;  // files and folders the new release no longer has
    std::vector<bool> onlyOldFolder;   // per entry of onlyOld: whether it is a folder
    std::size_t same = 0;              // files alike in both, mode and time included
    bool tree = false;                 // either release has a folder or a link in it
    // Names matched exactly: asked for, or a release holds two that differ only in case (the
    // first such pair in `caseTwins`).
    bool exactCase = false;
    std::string caseTwins[2];
};

// Compares the trees below `oldDir` and `newDir`: a file is changed when its bytes, its mode
// bits or its modification time (to the nanosecond) differ, and rebuilt from the old file of
// its path, or a new file from an old one of its folder whose name differs from it only in its
// digits (as CompareReleases). A folder is listed when it is new, its mode or time differs, or
// something directly in it changes. A symbolic link is compared by its target and time (never
// followed); a file that became a link, or the reverse, is carried as it is in the new
// release. False with `*error` when a folder, file or link cannot be read, a release holds a
// special file, or a path is a folder in one release and a file or a link in the other (which
// a tree patch cannot turn into one another yet).
// Unless `exactCase` is asked for or a release holds two names that differ only in case,
// names match without case (ASCII letters): a file whose name changed only in case is
// carried as a rename of the old one; a folder so renamed is an error, as it would be carried
// only with names matched exactly.
bool CompareTrees(const std::string& oldDir, const std::string& newDir, bool exactCase,
                  TreeComparison* out, std::string* error);

// The name with every run of digits replaced by one '#': names alike but for their version.
std::string VersionPattern(const std::string& name);

}  // namespace mendpack
