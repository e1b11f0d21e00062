/*
 * Helpers that let tests write files with exact bytes and times, run programs as child processes,
 * build archives through the library and take the results apart byte by byte. A typical path
 * writes inputs, calls a Build function, loads the file with ReadFile, finds its records with
 * WalkRecords and hands one to ExpandRecord or ReplaceRecordContent. The library keeps one open
 * archive between calls, so each Build function closes what it opened. The current directory and
 * TZ belong to the whole process, so small guard classes change them and put them back.
 */
#include "tests/support.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <system_error>

#include "archive/delta_write.h"
#include "archive/mendarc.h"
#include "platform/os2.h"
#include "compress/pak.h"

namespace mktest {

Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes RandomBytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 gen(seed);
    Bytes b(n);
    // The standard fixes the output of mt19937, so a seed gives the same bytes with any library; a
    // std distribution would not promise that.
    for (auto& x : b) x = static_cast<std::uint8_t>(gen() >> 24);
    return b;
}

Bytes TextLikeBytes(std::size_t n) {
    static constexpr std::string_view kWords[] = {"patch ", "file ", "install ", "record ",
                                                  "block\r\n", "entry ", "\x1a", "name\n"};
    Bytes b;
    b.reserve(n);
    // The fixed seed makes a shorter result a prefix of a longer one. The last word is cut to
    // reach exactly n bytes.
    std::mt19937 gen(7);
    while (b.size() < n) {
        const std::string_view w = kWords[gen() % std::size(kWords)];
        for (char c : w) {
            if (b.size() == n) break;
            b.push_back(static_cast<std::uint8_t>(c));
        }
    }
    return b;
}

Bytes TextLike(std::size_t size, std::uint32_t seed) {
    static const char* const kWords[] = {"alpha ", "beta ", "gamma ", "delta\n", "include ",
                                         "return ", "static ", "const ", "{ ", "} ", "0x1f; "};
    Bytes out;
    out.reserve(size);
    // The + 1 gives seed 0 a nonzero start: a xorshift state of 0 stays 0 and would draw the same
    // word for ever.
    std::uint32_t x = seed * 2654435761u + 1;
    while (out.size() < size) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        const char* w = kWords[x % std::size(kWords)];
        for (; *w != '\0' && out.size() < size; ++w) out.push_back(static_cast<std::uint8_t>(*w));
        if (x % 7 == 0 && out.size() < size) out.push_back(static_cast<std::uint8_t>(x >> 24));
    }
    return out;
}

std::string Os2Name(std::string host) {
    for (char& c : host)
        if (c == '/') c = '\\';
    return host;
}

TempDir::TempDir() {
    // mkdtemp replaces the six trailing X characters in the buffer itself, so the string must be
    // writable and path_ is taken from it only after the call.
    std::string templ = (fs::temp_directory_path() / "mendkit-test-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::system_error(errno, std::generic_category());
    path_ = templ;
}

TempDir::~TempDir() {
    // The error_code overloads matter here, because an exception leaving a destructor would end
    // the whole test program.
    std::error_code ec;
    // Read-only files and folders left by a test must not stop the removal.
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Changing permissions through a link would alter its target, perhaps outside this
        // directory. A real folder gets its permissions before increment tries to enter it.
        if (!it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

// previous_ is read before the body moves away. If the move throws, the directory is unchanged and
// no destructor runs.
CurrentDir::CurrentDir(const fs::path& dir) : previous_(fs::current_path()) {
    fs::current_path(dir);
}
CurrentDir::~CurrentDir() {
    std::error_code ec;
    fs::current_path(previous_, ec);
}

TimeZone::TimeZone(const char* zone) {
    // previous_ stays empty when TZ was not set, so the destructor can tell unset from an empty
    // value. The text is copied because setenv may invalidate the pointer from getenv.
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
}
TimeZone::~TimeZone() {
    if (previous_)
        ::setenv("TZ", previous_->c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

// tzset reports no error for an unknown zone name, so a test that depends on a zone has to ask
// here first.
bool HaveTimeZone(const char* zone) {
    return fs::exists(fs::path("/usr/share/zoneinfo") / zone);
}

std::int64_t UtcSeconds(int year, int month, int day, int hour, int minute, int second) {
    struct tm t{};
    // struct tm counts years from 1900 and months from 0, so September 2020 becomes 120 and 8.
    // timegm ignores TZ, unlike mktime.
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return static_cast<std::int64_t>(::timegm(&t));
}

void WriteFile(const fs::path& path, const Bytes& bytes, std::optional<std::int64_t> mtime,
               std::optional<mode_t> mode) {
    {
        // The inner block closes the stream before the times are set; a write after that would
        // replace the requested mtime.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        ASSERT_TRUE(out) << path;
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        // Flushing here makes a failed write visible, since the stream's destructor would drop the
        // error.
        ASSERT_TRUE(out.flush()) << path;
    }
    // The mode comes after the content, so a read-only mode cannot stop the write, and chmod is
    // not subject to the umask.
    if (mode) {
        ASSERT_EQ(::chmod(path.c_str(), *mode), 0) << path;
    }
    if (mtime) SetTimes(path, *mtime);
}

void WriteFileWithSteadyTimes(const fs::path& path, const Bytes& bytes) {
    WriteFile(path, bytes);
    struct timespec times[2] = {};
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    // With relatime, a read updates an access time that is not later than both the last write and
    // the last inode change. utimensat sets the change time to now, so being newer than 2020 is
    // not enough: the access time must lie ahead of now.
    times[0].tv_sec += 86400;
    times[1].tv_sec = 1600000000;  // September 2020
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

Bytes ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // ASSERT needs a void function, so an unreadable file records a failure and the caller still
    // gets empty bytes.
    EXPECT_TRUE(in) << path;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteText(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.flush()) << "cannot write " << path;
}

std::string ReadText(const fs::path& path) {
    // Unlike ReadFile, a file that cannot be opened gives an empty string and no test failure.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void SetTimes(const fs::path& path, std::int64_t seconds) {
    timespec times[2]{};
    times[0].tv_sec = static_cast<time_t>(seconds);
    times[1].tv_sec = static_cast<time_t>(seconds);
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

Bytes Pattern(std::size_t n, std::uint32_t seed, bool text) {
    Bytes b(n);
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (std::size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // Each byte takes one generator step. The string has 14 characters before its terminator,
        // so x % 14 never picks the terminator: 6 gives the space and 13 the line end.
        b[i] = text ? static_cast<std::uint8_t>("etaoin shrdlu\n"[x % 14]) : static_cast<std::uint8_t>(x);
    }
    return b;
}

namespace {

// The pointers refer into the strings of argv, which must outlive the result and stay unchanged.
// execv needs the closing null pointer.
std::vector<char*> ArgvOf(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const std::string& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

// Reads both pipes to their ends, whichever has something, so neither writer blocks.
void Drain(int outFd, int errFd, std::string* out, std::string* err) {
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* into[2] = {out, err};
    int open = 2;
    char buf[4096];
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // poll skips a negative descriptor and leaves its revents 0, which is how a finished
            // pipe drops out. Any event counts, not just POLLIN, because the end of a pipe can
            // arrive as POLLHUP alone.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
                continue;
            }
            into[i]->append(buf, static_cast<std::size_t>(n));
        }
    }
    // Descriptors are still open here only when poll itself failed.
    for (const pollfd& f : fds)
        if (f.fd >= 0) ::close(f.fd);
}

std::string Quote(const std::string& s) {
    std::string out = "'";
    // A quote inside single quotes must close them, add an escaped quote and reopen them: it's
    // becomes 'it'\''s'.
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string DirOf(const char* file) { return fs::path(file).parent_path().string(); }

}  // namespace

RunResult RunProgram(const std::vector<std::string>& argv, const fs::path& dir,
                     const Limits& limits) {
    int out[2], err[2], peak[2] = {-1, -1};
    // Close-on-exec keeps the pipe ends out of other programs, where a stray write end would stop
    // Drain from seeing the end. The dup2 copies made in the child do not inherit the flag.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
    if (::pipe2(err, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
    std::vector<std::string> run = argv;
    if (limits.measurePeak) {
        // The launcher writes the peak to the write end, which only it keeps open.
        if (::pipe2(peak, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
        // With descriptor 8, {"prog", "-v"} becomes {launcher, "8", "prog", "-v"}.
        run.insert(run.begin(), {MENDKIT_PEAK_PROGRAM, std::to_string(peak[1])});
    }
    // Built before the fork, so the child need not allocate memory between fork and exec.
    std::vector<char*> args = ArgvOf(run);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::system_error(errno, std::generic_category());
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        // Clears close-on-exec in the child's copy only. Exit status 125 means setup failed, 126
        // that the directory could not be entered and 127 that exec failed; _exit avoids flushing
        // stdio buffers copied from the test.
        if (peak[1] >= 0 && ::fcntl(peak[1], F_SETFD, 0) != 0) ::_exit(125);
        if (limits.addressSpace != 0) {
            const rlimit lim{limits.addressSpace, limits.addressSpace};
            if (::setrlimit(RLIMIT_AS, &lim) != 0) ::_exit(125);
        }
        // Entered before execv, so a relative argv[0] is resolved from dir and not from the test's
        // own directory.
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The parent gives up its write ends before reading; with one left open here, the reads below
    // would never reach the end.
    if (peak[1] >= 0) ::close(peak[1]);
    RunResult result;
    // Draining comes before waitpid, since a program that fills a pipe blocks until someone reads
    // and would never exit.
    Drain(out[0], err[0], &result.out, &result.err);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    if (peak[0] >= 0) {
        std::string line;
        char buf[64];
        // The line may arrive in pieces. Requiring its newline afterwards keeps a cut line, such
        // as 123 from 12345, from passing as a small peak.
        for (ssize_t n; (n = ::read(peak[0], buf, sizeof buf)) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            line.append(buf, static_cast<std::size_t>(n));
        }
        ::close(peak[0]);
        // No line (the launcher failed) leaves the largest long: any bound on it fails.
        if (!line.empty() && line.back() == '\n') result.maxRssKiB = std::strtol(line.c_str(), nullptr, 10);
        EXPECT_FALSE(line.empty()) << "no peak resident size reported for " << argv[0];
    }
    return result;
}

// The caller must reap the process with waitpid. A failed chdir or exec shows only there, as
// status 126 or 127; standard error stays the test's own.
pid_t StartProgram(const std::vector<std::string>& argv, const fs::path& dir) {
    std::vector<char*> args = ArgvOf(argv);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::system_error(errno, std::generic_category());
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, STDOUT_FILENO);
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

RunResult RunIn(const fs::path& dir, const std::string& command) {
    // The braces put the whole command behind the assignment, so "a || b" runs as { a || b; } with
    // the new PATH for both.
    const std::string line = "PATH=" + Quote(DirOf(MENDPACK_PROGRAM)) + ":" +
                             Quote(DirOf(MENDKIT_PROGRAM)) + ":\"$PATH\" && { " + command + "; }";
    return RunProgram({"/bin/sh", "-c", line}, dir);
}

namespace {
struct stat StatOf(const fs::path& path) {
    struct stat st{};
    // lstat describes a symbolic link itself, whereas SetTimes follows links to the target.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}
}  // namespace

std::int64_t MtimeOf(const fs::path& path) { return StatOf(path).st_mtim.tv_sec; }
std::int64_t AtimeOf(const fs::path& path) { return StatOf(path).st_atim.tv_sec; }
// The mask drops the file type and keeps the set-id and sticky bits: 0100644 becomes 0644.
mode_t ModeOf(const fs::path& path) { return StatOf(path).st_mode & 07777; }

std::vector<std::pair<std::string, Bytes>> Snapshot(const fs::path& dir) {
    std::vector<std::pair<std::string, Bytes>> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        Bytes content;
        if (e.is_regular_file()) content = ReadFile(e.path());
        out.emplace_back(fs::relative(e.path(), dir).string(), std::move(content));
    }
    // Directory iteration has no fixed order, so sorting is what lets two snapshots be compared
    // with ==.
    std::sort(out.begin(), out.end());
    return out;
}

// Looks at direct entries only and returns them in no particular order.
std::vector<std::string> NamesStartingWith(const fs::path& dir, std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(prefix)) out.push_back(name);
    }
    return out;
}

namespace {
// Takes over the archive its caller opened and closes it on every path, so a failed build does not
// leave it open for the next one.
bool AddAll(const std::vector<std::string>& files) {
    for (const std::string& f : files) {
        if (ArcAddFile(f.c_str()) != 1) {
            ADD_FAILURE() << "ArcAddFile(" << f << ") failed";
            ArcClose();
            return false;
        }
    }
    if (ArcClose() != 1) {
        ADD_FAILURE() << "ArcClose failed";
        return false;
    }
    return true;
}
}  // namespace

bool BuildPatch(const std::string& patch, const std::vector<std::string>& refs,
                const std::vector<std::string>& files) {
    // Absent references become null: {"A"} is passed as "A", null, null. Entries past the third
    // are not used.
    const auto ref = [&](std::size_t i) { return i < refs.size() ? refs[i].c_str() : nullptr; };
    const int rc = ArcOpenPatch(patch.c_str(), ARC_CREATE, ref(0), ref(1), ref(2));
    if (rc != PATCH_OK) {
        ADD_FAILURE() << "ArcOpenPatch(" << patch << ", create) gave " << rc;
        return false;
    }
    return AddAll(files);
}

bool BuildDeltaPatch(const std::string& patch, const std::string& ref,
                     const std::vector<DeltaInput>& inputs, bool force) {
    if (ArcOpenPatch(patch.c_str(), ARC_CREATE, ref.c_str(), nullptr, nullptr) != PATCH_OK) {
        ADD_FAILURE() << "ArcOpenPatch(" << patch << ", create) failed";
        return false;
    }
    // This setting is not tied to the open archive, so it is switched off again after the loop. A
    // failed add therefore breaks out instead of returning, and ArcClose still runs too.
    arc::ForceDeltaBlocks(force);
    bool ok = true;
    for (const DeltaInput& in : inputs) {
        if (ArcAddDeltaFile(in.name.c_str(), in.name.c_str(), in.baseFile.c_str(), in.baseName.c_str(), 0, nullptr) != 1) {
            ADD_FAILURE() << "ArcAddDeltaFile(" << in.name << ") failed";
            ok = false;
            break;
        }
    }
    arc::ForceDeltaBlocks(false);
    if (ArcClose() != 1) {
        ADD_FAILURE() << "ArcClose after writing " << patch << " failed";
        return false;
    }
    return ok;
}

bool BuildArchive(const std::string& archive, const std::vector<std::string>& files) {
    // Success is 1 here, while ArcOpenPatch reports it as PATCH_OK.
    if (ArcOpen(archive.c_str(), ARC_CREATE) != 1) {
        ADD_FAILURE() << "ArcOpen(" << archive << ", create) failed";
        return false;
    }
    return AddAll(files);
}

std::uint16_t Load16(const Bytes& b, std::size_t at) {
    // Low byte first: 34 12 gives 0x1234. at() throws on an offset past the end instead of reading
    // beyond it.
    return static_cast<std::uint16_t>(b.at(at) | b.at(at + 1) << 8);
}
std::uint32_t Load32(const Bytes& b, std::size_t at) {
    // Each byte is widened to unsigned before the shift; as an int, 0x80 << 24 would run into the
    // sign bit.
    return std::uint32_t{b.at(at)} | std::uint32_t{b.at(at + 1)} << 8 |
           std::uint32_t{b.at(at + 2)} << 16 | std::uint32_t{b.at(at + 3)} << 24;
}
void Store16(Bytes& b, std::size_t at, std::uint16_t v) {
    b.at(at) = static_cast<std::uint8_t>(v);
    b.at(at + 1) = static_cast<std::uint8_t>(v >> 8);
}
void Store32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) b.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
}

std::vector<RecordAt> WalkRecords(const Bytes& file, std::size_t start) {
    std::vector<RecordAt> out;
    std::size_t at = start;
    // Room for a whole header is checked first, so the plain indexing below stays in range. Each
    // pass moves on by at least 14 bytes, so the walk ends even when storedLength is 0.
    while (at + 14 <= file.size()) {
        RecordAt r;
        r.offset = at;
        r.signature = Load16(file, at);
        r.recordType = Load16(file, at + 2);
        r.reserved = file[at + 4];
        r.lastFlag = file[at + 5];
        r.uncompressedLength = Load32(file, at + 6);
        r.storedLength = Load32(file, at + 10);
        // A record whose block is cut off is left out. In 40 bytes, a first record storing 10 ends
        // at 24; a second storing 5 would end at 43, so only the first is returned.
        if (r.end() > file.size()) break;
        out.push_back(r);
        at = r.end();
    }
    return out;
}

BlockHeader BlockHeaderOf(const Bytes& file, const RecordAt& record) {
    BlockHeader h;
    // For a record at offset 100 the block starts at 114, with its method at 116 and its payload
    // length at 118 to 121.
    h.method = file.at(record.blockOffset() + 2);
    h.payloadLength = Load32(file, record.blockOffset() + 4);
    return h;
}

void Overwrite(const fs::path& path, std::size_t offset, const Bytes& bytes) {
    Bytes content = ReadFile(path);
    // The bytes must fit inside the existing file, which never grows; otherwise the test fails and
    // the file is left as it was.
    ASSERT_LE(offset + bytes.size(), content.size()) << path;
    std::copy(bytes.begin(), bytes.end(), content.begin() + static_cast<std::ptrdiff_t>(offset));
    WriteFile(path, content);
}

void TruncateTo(const fs::path& path, std::size_t length) {
    // A length beyond the current size extends the file with zero bytes.
    fs::resize_file(path, length);
}

namespace {
// Deleter for the areas PakExpand and PakCompress hand out, which are released with DosFreeMem and
// not with free or delete.
struct Freed {
    void operator()(void* p) const { DosFreeMem(p); }
};
}  // namespace

Bytes ExpandRecord(const Bytes& file, const RecordAt& record) {
    // No bounds check happens here, so `record` must come from WalkRecords over these same bytes.
    const std::uint8_t* block = file.data() + record.blockOffset();
    void* raw = nullptr;
    if (PakExpand(block, &raw) != PAK_OK) {
        ADD_FAILURE() << "block at " << record.blockOffset() << " does not expand";
        return {};
    }
    const std::unique_ptr<void, Freed> area(raw);
    const auto* p = static_cast<const std::uint8_t*>(raw);
    // The length is asked of the block, not taken from the record's uncompressedLength. The bytes
    // are copied out before `area` frees them.
    return Bytes(p, p + PakUncompressedLength(block));
}

Bytes ReplaceRecordContent(const Bytes& file, const RecordAt& record,
                           const std::function<void(Bytes&)>& edit) {
    Bytes content = ExpandRecord(file, record);
    edit(content);
    void* raw = nullptr;
    if (PakCompress(content.data(), static_cast<std::uint32_t>(content.size()), &raw, PAK_STORE,
                    1) != PAK_OK) {
        ADD_FAILURE() << "PakCompress failed";
        // On failure the caller gets its input back unedited, next to the recorded test failure.
        return file;
    }
    const std::unique_ptr<void, Freed> block(raw);
    const auto* p = static_cast<const std::uint8_t*>(raw);
    const Bytes stored(p, p + PAK_HEADER_SIZE + PakPayloadLength(raw));

    // The copy runs up to the block and so includes the record header, whose length fields are
    // then patched in place at offsets 6 and 10.
    Bytes out(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(record.blockOffset()));
    Store32(out, record.offset + 6, static_cast<std::uint32_t>(content.size()));
    Store32(out, record.offset + 10, static_cast<std::uint32_t>(stored.size()));
    out.insert(out.end(), stored.begin(), stored.end());
    // Later records move when the stored size changes: from 100 to 120 bytes shifts them by 20, so
    // their old RecordAt values no longer apply.
    out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(record.end()), file.end());
    return out;
}

Bytes TrainedDictionary(const std::vector<Bytes>& files, std::size_t capacity) {
    Bytes samples;
    std::vector<std::size_t> sizes;
    for (const Bytes& f : files)
        for (std::size_t at = 0; at < f.size(); at += 1024) {
            // A file of 2500 bytes yields pieces of 1024, 1024 and 452. Pieces never span two
            // files, and `sizes` is what marks their borders in `samples`.
            const std::size_t n = std::min<std::size_t>(1024, f.size() - at);
            samples.insert(samples.end(), f.begin() + static_cast<std::ptrdiff_t>(at),
                           f.begin() + static_cast<std::ptrdiff_t>(at + n));
            sizes.push_back(n);
        }
    Bytes dict(capacity);
    std::size_t size = 0;
    if (PakTrainDictionary(samples.data(), sizes.data(), sizes.size(), 9, dict.data(), capacity,
                           &size) != PAK_OK)
        return {};
    // The buffer was sized for the largest allowed result; this trims it to what training
    // produced.
    dict.resize(size);
    return dict;
}

std::vector<std::string>& Progress::Names() {
    // One list serves the whole process, created on first use; InTempDir empties it before each of
    // its tests.
    static std::vector<std::string> names;
    return names;
}
int Progress::Record(const char* name) {
    Names().emplace_back(name);
    return 0;
}

// dir_ is declared before cwd_, so the directory exists before it is entered and is left again
// before it is removed.
InTempDir::InTempDir() : cwd_(dir_.path()) { Progress::Names().clear(); }
// The body runs before the members are destroyed, so the archive is closed while its directory
// still exists and is current.
InTempDir::~InTempDir() { ArcClose(); }

}  // namespace mktest
