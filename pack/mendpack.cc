// mendpack: builds patches and plain archives for mendkit.
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "dictionary.h"
#include "mendarc.h"

namespace {

// Returns 1 so that a caller can report and leave in one statement; main passes that value on as
// the exit status.
int Fail(const std::string& file, const std::string& what) {
    std::fprintf(stderr, "mendpack: %s: %s\n", file.c_str(), what.c_str());
    return 1;
}

// Host paths are stored with backslashes, the separator of the archive's names.
bool ToStoredName(const std::string& host, std::string* stored) {
    // A backslash already in a host name could not be told from a converted slash: "a\b" and "a/b"
    // would both be stored as "a\b". On failure *stored is left untouched.
    if (host.empty() || host.find('\\') != std::string::npos) return false;
    *stored = host;
    for (char& c : *stored)
        if (c == '/') c = '\\';
    return true;
}

std::string BaseName(const std::string& stored) {
    const std::size_t slash = stored.rfind('\\');
    return slash == std::string::npos ? stored : stored.substr(slash + 1);
}

// A file written under a temporary name beside its final one and moved there only when whole.
class PendingOutput {
public:
    explicit PendingOutput(std::string finalName) : final_(std::move(finalName)) {}
    // Each object owns its temporary file; with a copy, the first destructor to run would delete
    // the file under the other.
    PendingOutput(const PendingOutput&) = delete;
    PendingOutput& operator=(const PendingOutput&) = delete;
    // Cleans up for every early return in Create. temp_ is empty before Reserve has made a file
    // and again after a successful Commit, and then nothing is deleted.
    ~PendingOutput() {
        if (!temp_.empty()) ::unlink(temp_.c_str());
    }

    // Makes an empty file in the folder of the final name, which keeps both on one file system as
    // rename needs. mkstemp replaces the six X in place, so temp holds the real name afterwards.
    bool Reserve() {
        std::string temp = final_ + ".part-XXXXXX";
        const int fd = ::mkstemp(temp.data());
        if (fd < 0) return false;
        // The mask can only be read by setting it, hence the second call that puts it back. It
        // belongs to the whole process, so no other thread should be creating files meanwhile.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        // mkstemp creates the file with mode 0600; this gives it the mode of an ordinarily created
        // file, for example 0644 under a mask of 022.
        const bool ok = ::fchmod(fd, 0666 & ~mask) == 0;
        ::close(fd);
        // Stored even if fchmod failed, so that the destructor still removes the file.
        temp_ = std::move(temp);
        return ok;
    }
    const std::string& temp() const { return temp_; }
    // rename replaces an existing file of the final name in one step. If it fails, temp_ keeps its
    // value and the destructor deletes the temporary file.
    bool Commit() {
        if (::rename(temp_.c_str(), final_.c_str()) != 0) return false;
        temp_.clear();
        return true;
    }

private:
    std::string final_;
    std::string temp_;
};

struct CreateOptions {
    std::string output;
    std::vector<std::string> refs;
    std::vector<std::string> files;
    unsigned threads = 0;  // 0: as many as the machine has, at most 8
    bool dictionary = true;
};

// The effort the library compresses with; the dictionary is trained for it.
constexpr std::uint32_t kEffort = 9;

struct AddProgress {
    // SIZE_MAX is no valid index, so the range checks in Create then name no file.
    std::size_t failed = SIZE_MAX;  // the file that could not be added
};

// context must point to the AddProgress that Create hands to ArcAddFiles. It stores the index of a
// failed file, because the return value of ArcAddFiles does not say which one it was.
int OnFileAdded(std::size_t index, int added, void* context) {
    if (added != 0) return 1;
    static_cast<AddProgress*>(context)->failed = index;
    return 0;
}

// Checks the names first, then writes the archive under a temporary name in a fixed order: open,
// dictionary, files, close, commit. The Arc calls take no handle, so they all refer to the archive
// opened last. Returns 0 on success and 1 after a message; in that case the output's final name
// has not been touched.
int Create(const CreateOptions& opt, bool patch) {
    std::vector<std::string> stored;
    std::map<std::string, std::string> byBase;
    for (const std::string& file : opt.files) {
        std::string name;
        if (!ToStoredName(file, &name)) return Fail(file, "names with backslashes cannot be stored");
        if (name.size() > NAME_MAX_STORED)
            return Fail(file, "name longer than " + std::to_string(NAME_MAX_STORED) + " characters");
        const std::string base = BaseName(name);
        // Files from different folders clash if their last parts match: "a/x.txt" and "b/x.txt"
        // are both "x.txt". emplace keeps the first entry, so it->second is the earlier file.
        if (auto [it, fresh] = byBase.emplace(base, file); !fresh)
            return Fail(file, "would unpack onto the same name as " + it->second);
        // stored[i] belongs to opt.files[i]; the error handling after ArcAddFiles relies on this
        // to turn an index into a host path.
        stored.push_back(std::move(name));
    }
    std::vector<std::string> refs;
    for (const std::string& ref : opt.refs) {
        std::string name;
        if (!ToStoredName(ref, &name)) return Fail(ref, "names with backslashes cannot be stored");
        refs.push_back(std::move(name));
    }
    std::string outName;
    // Only the check matters here. The temporary name is this path plus a suffix without
    // backslashes, so its conversion below cannot fail and its result is ignored.
    if (!ToStoredName(opt.output, &outName))
        return Fail(opt.output, "names with backslashes cannot be used");

    PendingOutput out(opt.output);
    if (!out.Reserve()) return Fail(opt.output, std::strerror(errno));
    std::string tempName;
    ToStoredName(out.temp(), &tempName);

    if (patch) {
        if (refs.empty() || refs.size() > 3) return Fail(opt.output, "give one to three references");
        // Reaching the size is already too long, as the terminating zero needs a place.
        if (refs[0].size() >= REF_PATH_SIZE)
            return Fail(opt.refs[0], "reference name longer than 259 characters");
        // References not given are passed as null: with one reference the call gets ref(0), null,
        // null. The pointers lead into refs, which must stay unchanged while they are in use.
        const auto ref = [&](std::size_t i) { return i < refs.size() ? refs[i].c_str() : nullptr; };
        switch (ArcOpenPatch(tempName.c_str(), ARC_CREATE, ref(0), ref(1), ref(2))) {
            case PATCH_OK: break;
            case PATCH_ERR_INCOMPLETE:
                // The result does not tell which reference failed, so each is tried again under
                // its host path. If all turn out readable, the first is named.
                for (const std::string& r : opt.refs)
                    if (::access(r.c_str(), R_OK) != 0) return Fail(r, "cannot read reference file");
                return Fail(opt.refs[0], "cannot read reference file");
            default: return Fail(opt.output, "cannot write");
        }
    } else if (ArcOpen(tempName.c_str(), ARC_CREATE) != 1) {
        return Fail(opt.output, "cannot write");
    }
    if (opt.dictionary) {
        const std::vector<std::uint8_t> dictionary =
            pack::TrainDictionary(opt.files, stored, kEffort);
        // An empty result means that no dictionary is written, and the work goes on without one.
        if (!dictionary.empty() && ArcAddDictionary(dictionary.data(), dictionary.size()) != 1) {
            ArcClose();
            return Fail(opt.output, "cannot write");
        }
    }
    std::vector<const char*> names;
    names.reserve(stored.size());
    // These pointers lead into the strings of stored, so it must not grow or change from here on.
    for (const std::string& name : stored) names.push_back(name.c_str());
    AddProgress progress;
    if (ArcAddFiles(names.data(), names.size(), opt.threads, OnFileAdded, &progress) != 1) {
        ArcClose();
        const std::size_t i = progress.failed;
        // The callback gives an index but no cause. A file that cannot be read is blamed itself;
        // otherwise the output is, with the file named as the place where it stopped.
        if (i < opt.files.size() && ::access(opt.files[i].c_str(), R_OK) != 0)
            return Fail(opt.files[i], "cannot read");
        if (i < opt.files.size()) return Fail(opt.output, "cannot write (adding " + opt.files[i] + ")");
        return Fail(opt.output, "cannot write");
    }
    // Closing can still fail, so the file gets its final name only afterwards; until then an older
    // output stays as it was.
    if (ArcClose() != 1) return Fail(opt.output, "cannot write");
    if (!out.Commit()) return Fail(opt.output, std::strerror(errno));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"mendpack - builds patches and archives for mendkit"};
    app.require_subcommand(1);

    CreateOptions patchOpt;
    CLI::App* patch = app.add_subcommand("patch", "create a patch");
    patch->add_option("-o,--output", patchOpt.output, "patch file to write")->required();
    // Each -r takes one value, so in "-r old.bin new.bin" the second name goes to files.
    patch->add_option("-r,--reference", patchOpt.refs,
                      "reference file of an accepted version (first: the name stored; up to 3)")
        ->required()
        ->allow_extra_args(false);
    patch->add_option("files", patchOpt.files, "files the patch carries")->required();
    patch->add_option("-j,--threads", patchOpt.threads, "compressing threads (0: one per processor, up to 8)");
    // The leading "!" makes the flag store false, while the field is true by default.
    patch->add_flag("!--no-dictionary", patchOpt.dictionary, "write no dictionary");

    CreateOptions archiveOpt;
    CLI::App* archive = app.add_subcommand("archive", "create a plain archive");
    archive->add_option("-o,--output", archiveOpt.output, "archive file to write")->required();
    archive->add_option("files", archiveOpt.files, "files the archive carries")->required();
    archive->add_option("-j,--threads", archiveOpt.threads, "compressing threads (0: one per processor, up to 8)");
    archive->add_flag("!--no-dictionary", archiveOpt.dictionary, "write no dictionary");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    if (patch->parsed()) return Create(patchOpt, true);
    // One subcommand is required, so if it was not patch it was archive.
    return Create(archiveOpt, false);
}
