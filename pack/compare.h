// Comparing two releases: which files of the new one a patch must carry, and against what.
#pragma once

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

// The name with every run of digits replaced by one '#': names alike but for their version.
std::string VersionPattern(const std::string& name);

}  // namespace mendpack
