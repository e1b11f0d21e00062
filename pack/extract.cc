// extract: writing entries of a patch or archive into a directory.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pack/commands.h"
#include "pack/common.h"
#include "pack/options.h"
#include "pack/progress.h"

namespace mendpack {

int Extract(const ExtractOptions& opt) {
    struct stat st {};
    if (::stat(opt.directory.c_str(), &st) != 0) return Fail(opt.directory, std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return Fail(opt.directory, "not a directory");
    if (opt.directory.find('\\') != std::string::npos)
        return Fail(opt.directory, "names with backslashes cannot be used");
    // Names are given as stored; a slash typed for the separator means a backslash.
    std::vector<std::string> wanted;
    for (const std::string& name : opt.names) wanted.push_back(ToOs2Name(name));

    arc::Archive archive;
    ArcHeaderInfo header;
    if (!OpenForReading(archive, opt.archive, &header)) return kExitFailed;

    // The scan finds the entries to extract and any damage before a file is written; entries
    // before the damage are still extracted.
    std::vector<Entry> entries;
    ArcScanReport report;
    const bool sound = ScanEntries(archive, ARC_SCAN_CHECK, nullptr, &entries, &report, nullptr);
    std::vector<const Entry*> chosen;
    std::vector<bool> found(wanted.size(), false);
    std::uint64_t total = 0;
    for (const Entry& e : entries) {
        bool take = wanted.empty();
        for (std::size_t i = 0; i < wanted.size(); ++i)
            if (common::SameNameFolded(wanted[i], e.name)) take = found[i] = true;
        if (!take) continue;
        chosen.push_back(&e);
        total += e.dataLength;
    }

    const std::string destination = ToOs2Name(opt.directory);
    int status = kExitOk;
    Progress progress("extracting", total, chosen.size());
    std::uint64_t done = 0;
    // The output name each entry is written to, kept for the report.
    std::string currentOutput;
    arc::ExtractCalls calls;
    calls.progress = [&](const char* outputName) {
        currentOutput = outputName;
        return 0;
    };
    // Entries are taken in archive order, each by its own stored name: the filter passes over
    // exactly the entries that were not chosen.
    for (const Entry* e : chosen) {
        currentOutput.clear();
        const arc::ArcStatus written =
            archive.ExtractEntry(e->name.c_str(), destination.c_str(), calls);
        progress.Finish();
        done += e->dataLength;
        if (written.ok()) {
            if (!Quiet()) std::printf("%s\n", ToHostName(currentOutput).c_str());
        } else {
            switch (written.code) {
                case arc::ArcCode::kBadName:
                    Fail(opt.archive, e->name + ": output name refused");
                    break;
                case arc::ArcCode::kWriteFailed:
                    Fail(ToHostName(currentOutput), CannotWrite(written.error));
                    break;
                // A delta entry is rebuilt from its base, which the folder must hold.
                case arc::ArcCode::kBaseMissing:
                    Fail(opt.archive, e->name + ": rebuilt from " + e->baseName + ", which is not in " +
                                          opt.directory + "; give -C a folder that holds it");
                    break;
                case arc::ArcCode::kBaseDiffers:
                    Fail(opt.archive, e->name + ": rebuilt from " + e->baseName + ", but " +
                                          opt.directory + " holds another version of it");
                    break;
                default:
                    Fail(opt.archive, "damaged at offset " + std::to_string(e->offset));
                    return kExitFailed;
            }
            status = kExitFailed;
        }
        progress.Update(done);
    }
    progress.Finish();
    if (!sound) status = Fail(opt.archive, DescribeProblem(report));
    for (std::size_t i = 0; i < wanted.size(); ++i)
        if (!found[i]) status = Fail(opt.archive, opt.names[i] + ": no such entry");
    return status;
}

}  // namespace mendpack
