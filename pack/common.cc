/*
 * Holds the plumbing that subcommands need around the archive library: messages, name conversion,
 * decoding of status images, scanning, and input and output files. Input that can be read only
 * once is copied by SpoolInput; OpenForReading opens that copy and leaves a descriptor in
 * SpooledInput, which ReadablePath later turns into a path, so it has to be asked after
 * OpenForReading. For output, Reserve makes a temporary file, the caller fills it, and Commit
 * renames it or copies it to standard output. PendingOutput and ScopedChdir clean up in their
 * destructors.
 */
#include "pack/common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/endian.h"
#include "pack/options.h"
#include "pack/progress.h"

namespace mendpack {

namespace {

void Report(std::string_view file, std::string_view kind, std::string_view what) {
    if (file == "-") file = "standard input";
    // A control byte in a name would break the line or drive the terminal: shown as \xNN.
    std::string name;
    for (char ch : file) {
        if (common::IsControl(ch)) {
            // Through unsigned char the value stays between 0 and 255, so %02X gives exactly two
            // digits: a newline is printed as \x0A.
            const auto c = static_cast<unsigned char>(ch);
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02X", c);
            name += esc;
        } else {
            name += ch;
        }
    }
    std::fflush(stdout);  // what was printed before the message shows before it
    // The views need not end in a zero byte, so their lengths are passed along.
    std::fprintf(stderr, "mendpack: %s: %.*s%.*s\n", name.c_str(), static_cast<int>(kind.size()),
                 kind.data(), static_cast<int>(what.size()), what.data());
}

}  // namespace

int Fail(std::string_view file, std::string_view what) {
    Report(file, "", what);
    return kExitFailed;
}

void Warn(std::string_view file, std::string_view what) {
    if (!Quiet()) Report(file, "warning: ", what);
}

std::string OutputLabel(const std::string& output) {
    return output == "-" ? "standard output" : output;
}

std::string CannotWrite(int error) {
    if (error == 0) return "cannot write";
    return std::string("cannot write: ") + std::strerror(error);
}

// When it returns false, *stored is left as it was.
bool ToStoredName(std::string_view host, std::string* stored) {
    if (host.empty() || host.find('\\') != std::string_view::npos) return false;
    *stored = ToOs2Name(host);
    return true;
}

namespace {

// `name` with every `from` turned into `to`: the two ways between host and stored separators.
std::string WithSeparator(std::string_view name, char from, char to) {
    std::string out(name);
    for (char& c : out)
        if (c == from) c = to;
    return out;
}

}  // namespace

std::string ToOs2Name(std::string_view host) { return WithSeparator(host, '/', '\\'); }

std::string BaseName(std::string_view stored) {
    const std::size_t slash = stored.rfind('\\');
    // With no backslash the whole name is returned; one that ends in a backslash gives an empty
    // string.
    return std::string(slash == std::string_view::npos ? stored : stored.substr(slash + 1));
}

std::string Hex32(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

std::string ToHostName(std::string_view os2) { return WithSeparator(os2, '\\', '/'); }

namespace {

// Fields of the FILESTATUS3 image (little-endian): FDATE bits 0-4 day, 5-8 month, 9-15 year
// since 1980; FTIME bits 0-4 seconds / 2, 5-10 minutes, 11-15 hours.
constexpr std::size_t kOffDateLastWrite = 8;
constexpr std::size_t kOffTimeLastWrite = 10;
constexpr std::size_t kOffAttributes = 20;
constexpr std::uint32_t kReadOnly = 0x01, kHidden = 0x02, kSystem = 0x04, kArchived = 0x20;

}  // namespace

std::string LastWriteDate(const std::uint8_t (&status)[24]) {
    const unsigned date = le::Load16(status + kOffDateLastWrite);
    if (date == 0) return {};
    char text[16];
    // For example 0x58A1 splits into year 44, month 5 and day 1, printed as 2024-05-01.
    std::snprintf(text, sizeof text, "%04u-%02u-%02u", 1980u + (date >> 9), (date >> 5) & 0xFu,
                  date & 0x1Fu);
    return text;
}

std::string LastWriteTime(const std::uint8_t (&status)[24]) {
    const unsigned date = le::Load16(status + kOffDateLastWrite);
    const unsigned time = le::Load16(status + kOffTimeLastWrite);
    // A zero time with a date is midnight, so the time counts as absent only when both fields are
    // zero.
    if (date == 0 && time == 0) return {};
    char text[16];
    // Seconds are stored halved: 0x63C2 splits into 12, 30 and 2, printed as 12:30:04. Odd seconds
    // cannot be expressed.
    std::snprintf(text, sizeof text, "%02u:%02u:%02u", time >> 11, (time >> 5) & 0x3Fu,
                  2u * (time & 0x1Fu));
    return text;
}

std::uint32_t AttributeBits(const std::uint8_t (&status)[24]) {
    return le::Load32(status + kOffAttributes);
}

std::string AttributeLetters(const std::uint8_t (&status)[24]) {
    const std::uint32_t a = AttributeBits(status);
    std::string text = "----";
    if (a & kReadOnly) text[0] = 'R';
    if (a & kHidden) text[1] = 'H';
    if (a & kSystem) text[2] = 'S';
    if (a & kArchived) text[3] = 'A';
    return text;
}

std::string DescribeProblem(const ArcScanReport& report) {
    switch (report.problem) {
        case ARC_SCAN_SOUND:
            return "sound";
        case ARC_SCAN_DAMAGED:
            return "damaged at offset " + std::to_string(report.offset) + ": " + report.detail;
        case ARC_SCAN_BAD_NAME:
            return std::string("cannot write ") + report.outputName + ": output name refused";
        case ARC_SCAN_IN_THE_WAY:
            return std::string("cannot write ") + report.outputName + ": " + report.detail;
        case ARC_SCAN_BASE_MISSING:
            return std::string("base ") + report.outputName + " of a delta entry is missing";
        case ARC_SCAN_BASE_DIFFERS:
            return std::string("base ") + report.outputName +
                   " of a delta entry holds other content than the patch was made from";
        case ARC_SCAN_STOPPED:
            return "scan stopped";
        case ARC_SCAN_NOT_OPEN:
            return "not open";
        case ARC_SCAN_INTERRUPTED:
            return "interrupted";
        case ARC_SCAN_NO_MEMORY:
            return "out of memory";
    }
    return "unknown problem";
}

namespace {

// One entry as a scan reported it, copied out of the callback.
Entry CopyEntry(const ArcEntryInfo& info) {
    Entry e;
    e.name = info.name;
    if (info.outputName != nullptr) e.outputName = info.outputName;
    // Has to follow the line that sets outputName, which stands in when no target is reported. If
    // both pointers are null, both strings stay empty.
    e.targetName = info.targetName != nullptr ? info.targetName : e.outputName;
    std::memcpy(e.status, info.status, sizeof e.status);
    e.offset = info.offset;
    e.dataLength = info.dataLength;
    e.storedLength = info.storedLength;
    e.dataCrc = info.dataCrc;
    if (info.baseName != nullptr) e.baseName = info.baseName;
    e.baseLength = info.baseLength;
    e.tree = info.tree != 0;
    e.link = info.link != 0;
    if (info.linkTarget != nullptr) e.linkTarget = info.linkTarget;
    return e;
}

}  // namespace

bool ScanEntries(arc::Archive& archive, ArcScanMode mode, const char* destination,
                 std::vector<Entry>* entries, ArcScanReport* report, Progress* progress,
                 const arc::ScanCalls& more) {
    // Works on a copy of the caller's calls: its other handlers stay in place, but an entry
    // handler set in more is replaced by the one that collects.
    arc::ScanCalls calls = more;
    calls.entry = [&](const ArcEntryInfo& info) {
        Entry e = CopyEntry(info);
        if (progress != nullptr) progress->Update(e.offset + e.storedLength);
        entries->push_back(std::move(e));
        return 1;
    };
    const bool sound = archive.Scan(mode, destination, calls, report).ok();
    if (progress != nullptr) progress->Finish();
    return sound;
}

std::uint64_t FileSize(const std::string& hostPath) {
    struct stat st {};
    if (::stat(hostPath.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

namespace {

// Copies what `input` reads (standard input, or a pipe given by name, which can be read only
// once) into a new temporary file; its name, or empty with the error printed for `label`.
std::string SpoolInput(int input, const std::string& label) {
    const char* dir = std::getenv("TMPDIR");
    std::string temp = std::string(dir != nullptr && dir[0] != '\0' ? dir : "/tmp") +
                       "/mendpack-input-XXXXXX";
    // mkostemp writes the real name over the X characters, and that name is what the caller gets
    // and must unlink.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        Fail(label, std::string("cannot make a temporary file: ") + std::strerror(errno));
        return {};
    }
    char buffer[1 << 16];
    bool ok = true;
    int error = 0;
    for (;;) {
        const ssize_t n = ::read(input, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            error = errno;
            Fail(label, std::strerror(error));
            break;
        }
        if (n == 0) break;
        // write may take fewer bytes than asked, so the loop sends the rest of the chunk until all
        // of it is stored.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(fd, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok = false;
                Fail(label, std::string("cannot keep a copy: ") + std::strerror(errno));
                break;
            }
            done += w;
        }
        if (!ok) break;
    }
    // close can be the first call to report that data did not reach the disk. The test of ok keeps
    // a failure already printed from being reported a second time.
    if (::close(fd) != 0 && ok) {
        ok = false;
        Fail(label, std::string("cannot keep a copy: ") + std::strerror(errno));
    }
    if (!ok) {
        ::unlink(temp.c_str());
        return {};
    }
    return temp;
}

// The copy of the one input that was spooled, and the name it was given by.
struct Spooled {
    int fd = -1;
    std::string from;
};
// One record for the whole process, set by OpenForReading and read by ReadablePath. Until
// something is spooled its descriptor is -1, and ReadablePath then returns names unchanged.
Spooled& SpooledInput() {
    static Spooled spooled;
    return spooled;
}

// True for what can be read only once: a pipe or a socket.
bool ReadOnlyOnce(const std::string& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

}  // namespace

std::string ReadablePath(const std::string& file) {
    const Spooled& spooled = SpooledInput();
    if (spooled.fd < 0 || file != spooled.from) return file;
    // With descriptor 5 this is /proc/self/fd/5. Opening it reaches the copy even though its name
    // is already unlinked, and starts reading at the beginning, whatever the position of the kept
    // descriptor.
    return "/proc/self/fd/" + std::to_string(spooled.fd);
}

bool OpenForReading(arc::Archive& archive, const std::string& file, ArcHeaderInfo* header) {
    if (file == "-" || ReadOnlyOnce(file)) {
        std::string path;
        if (file == "-") {
            path = SpoolInput(STDIN_FILENO, file);
        } else {
            const int input = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            if (input < 0) {
                Fail(file, std::strerror(errno));
                return false;
            }
            path = SpoolInput(input, file);
            ::close(input);
        }
        if (path.empty()) return false;
        // The archive stays open on the copy, which goes when it is closed; another
        // descriptor keeps it readable for the signature check.
        const bool opened = archive.OpenForReading(path.c_str(), header).ok();
        // Has to come before the unlink, while the copy still has a name to open.
        SpooledInput() = {::open(path.c_str(), O_RDONLY | O_CLOEXEC), file};
        ::unlink(path.c_str());
        if (!opened) Fail(file, "neither a patch nor an archive");
        return opened;
    }
    if (file.find('\\') != std::string::npos) {
        Fail(file, "names with backslashes cannot be opened");
        return false;
    }
    if (archive.OpenForReading(ToOs2Name(file).c_str(), header).ok()) return true;
    // The open has failed, so the file itself is examined for the reason to print: it cannot be
    // found, is a directory, or may not be read. If none of these holds, the content is to blame.
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        Fail(file, std::strerror(errno));
    else if (S_ISDIR(st.st_mode))
        Fail(file, "is a directory");
    else if (::access(file.c_str(), R_OK) != 0)
        Fail(file, std::strerror(errno));
    else
        Fail(file, "neither a patch nor an archive");
    return false;
}

PendingOutput::~PendingOutput() {
    // temp_ is empty before Reserve succeeds in making a file and after a successful rename.
    // Output copied to standard output keeps its name in temp_, so the temporary file is removed
    // here in that case too.
    if (!temp_.empty()) ::unlink(temp_.c_str());
}

bool PendingOutput::Reserve() {
    // Lying in the same folder as the final file keeps both on one file system, which rename in
    // Commit depends on.
    std::string temp = final_ + ".part-XXXXXX";
    if (final_ == "-") {
        if (::isatty(STDOUT_FILENO) == 1) {
            errno = ENOTTY;  // never binary bytes onto a terminal
            return false;
        }
        const char* dir = std::getenv("TMPDIR");
        temp = std::string(dir != nullptr && dir[0] != '\0' ? dir : "/tmp") +
               "/mendpack-output-XXXXXX";
    }
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    // From here on the destructor removes the file, even if setting its mode fails below.
    temp_ = std::move(temp);
    // The umask can be read only by setting it, so the old value is put back at once. mkostemp
    // creates the file as 0600; with a umask of 022 it becomes 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const bool ok = ::fchmod(fd, 0666 & ~mask) == 0;
    // close may overwrite errno, and the caller is to see the reason fchmod gave.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return ok;
}

bool PendingOutput::Commit() {
    if (final_ == "-") return CopyToStandardOutput();
    if (::rename(temp_.c_str(), final_.c_str()) != 0) return false;
    temp_.clear();
    return true;
}

bool PendingOutput::CopyToStandardOutput() {
    const int fd = ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Text still waiting in the stdio buffer has to leave first, as the writes below bypass that
    // buffer.
    std::fflush(stdout);
    char buffer[1 << 16];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Zero is the end of the file and means success; a negative count is a read error.
            ok = n == 0;
            break;
        }
        for (ssize_t done = 0; ok && done < n;) {
            const ssize_t w = ::write(STDOUT_FILENO, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) ok = false;
            else done += w;
        }
        if (!ok) break;
    }
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return ok;
}

ScopedChdir::~ScopedChdir() {
    if (previous_ < 0) return;
    // Returning can only fail when the old directory went away; nothing is left to do then.
    [[maybe_unused]] const int rc = ::fchdir(previous_);
    ::close(previous_);
}

bool ScopedChdir::Enter(const std::string& dir) {
    // Keeps a descriptor instead of a path, so the way back holds even if the old directory is
    // renamed meanwhile. previous_ is set only after chdir succeeds, so a failed Enter leaves the
    // destructor nothing to do.
    const int here = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (here < 0) return false;
    if (::chdir(dir.c_str()) != 0) {
        const int saved = errno;
        ::close(here);
        errno = saved;
        return false;
    }
    previous_ = here;
    return true;
}

// *failed starts at files.size() and changes only when the callback is told that a file could not
// be added. With three files, a refused second one leaves 1 there, while a failure in writing
// leaves 3.
arc::ArcStatus AddDeltaFiles(arc::Archive& archive, std::span<const ArcDeltaFile> files,
                             std::size_t* failed, const std::function<void(std::size_t)>& added) {
    *failed = files.size();
    return archive.AddEntries(files, 0, nullptr, [&](std::size_t index, bool ok) {
        if (!ok) {
            *failed = index;
            return 0;
        }
        if (added) added(index);
        return 1;
    });
}

}  // namespace mendpack
