// Shared fixtures of the test suite: temporary directories, files with given bytes and times,
// archives built with the library's own writer, and small ways to damage what it wrote.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mktest {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes ToBytes(std::string_view text);
// Repeatable pseudo-random bytes (seeded; the seed names the data in failure messages).
Bytes RandomBytes(std::size_t n, std::uint32_t seed);
// Bytes that compress well but are not all alike.
Bytes TextLikeBytes(std::size_t n);
// Seeded bytes that compress somewhat, like text: words drawn from a small vocabulary, now and
// then another byte.
Bytes TextLike(std::size_t size, std::uint32_t seed);

// The OS/2 form of a host path, as the library takes names.
std::string Os2Name(std::string host);

// A directory of its own under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& p) const { return path_ / p; }

private:
    fs::path path_;
};

// Makes `dir` the current directory until destroyed.
class CurrentDir {
public:
    explicit CurrentDir(const fs::path& dir);
    CurrentDir(const CurrentDir&) = delete;
    CurrentDir& operator=(const CurrentDir&) = delete;
    ~CurrentDir();

private:
    fs::path previous_;
};

// Sets TZ until destroyed.
class TimeZone {
public:
    explicit TimeZone(const char* zone);
    TimeZone(const TimeZone&) = delete;
    TimeZone& operator=(const TimeZone&) = delete;
    ~TimeZone();

private:
    std::optional<std::string> previous_;
};

// True when the system has the time zone `zone` (e.g. "Europe/Berlin").
bool HaveTimeZone(const char* zone);

// Seconds since 1970 of a UTC calendar time.
std::int64_t UtcSeconds(int year, int month, int day, int hour, int minute, int second);

// Writes `bytes` to `path` (creating or emptying it); with `mtime`, sets the last write and
// last access times to it; with `mode`, sets the permission bits.
void WriteFile(const fs::path& path, const Bytes& bytes, std::optional<std::int64_t> mtime = {},
               std::optional<mode_t> mode = {});
// Writes the file and gives it times that reading it does not change: a last access a day
// ahead (newer than the last write, September 2020), so archives of it compare byte for byte.
void WriteFileWithSteadyTimes(const fs::path& path, const Bytes& bytes);
Bytes ReadFile(const fs::path& path);
// Text files: WriteText creates the folders `path` needs first.
void WriteText(const fs::path& path, std::string_view text);
std::string ReadText(const fs::path& path);
// Sets the last access and last write time of `path` to `seconds` since 1970.
void SetTimes(const fs::path& path, std::int64_t seconds);
std::int64_t MtimeOf(const fs::path& path);
std::int64_t AtimeOf(const fs::path& path);
mode_t ModeOf(const fs::path& path);  // permission bits only

// Repeatable bytes from a small xorshift generator; with `text`, from a few letters, spaces and
// line ends.
Bytes Pattern(std::size_t n, std::uint32_t seed, bool text);

// Running another program and collecting what it wrote.
struct Limits {
    std::uint64_t addressSpace = 0;  // RLIMIT_AS in bytes; 0 for none
    // Run the program under a small launcher that reports its peak resident size: the peak
    // learnt of a child forked from this large process counts what the two shared before it
    // ran the program.
    bool measurePeak = false;
};

struct RunResult {
    int status = -1;  // exit status; -1 when the process did not exit
    int signal = 0;   // the signal that ended it, if any
    std::string out;
    std::string err;
    // The program's peak resident size, measured only with Limits::measurePeak; without it the
    // largest long, so that a bound checked on it fails.
    long maxRssKiB = std::numeric_limits<long>::max();
};

// Runs argv[0] (a path, not looked up on PATH) with `argv` in `dir` and waits for it.
RunResult RunProgram(const std::vector<std::string>& argv, const fs::path& dir,
                     const Limits& limits = {});
// Starts argv[0] in `dir` with its standard output discarded; returns its process id.
pid_t StartProgram(const std::vector<std::string>& argv, const fs::path& dir);
// Runs `command` with /bin/sh in `dir`, with mendpack and mendkit first on PATH.
RunResult RunIn(const fs::path& dir, const std::string& command);

// Every path below `dir` (relative), with each regular file's content; for comparing a tree
// before and after an operation that must change nothing.
std::vector<std::pair<std::string, Bytes>> Snapshot(const fs::path& dir);

// Names in `dir` starting with `prefix`.
std::vector<std::string> NamesStartingWith(const fs::path& dir, std::string_view prefix);

// A patch made by the library: ArcOpenPatch in create mode, ArcAddFile per file, ArcClose.
// Names are OS/2 names, relative to the current directory. Returns false (with a test failure)
// when any step fails.
bool BuildPatch(const std::string& patch, const std::vector<std::string>& refs,
                const std::vector<std::string>& files);
// A patch of delta entries made by ArcAddDeltaFile, each {stored name, file holding the base
// now, base name in the installation}; with `force` every block the codec encodes is a delta
// block, however large, so that the delta path shows with any codec.
struct DeltaInput {
    std::string name, baseFile, baseName;
};
bool BuildDeltaPatch(const std::string& patch, const std::string& ref,
                     const std::vector<DeltaInput>& inputs, bool force = true);
// A plain archive made the same way with ArcOpen.
bool BuildArchive(const std::string& archive, const std::vector<std::string>& files);

// One record header as found in a written file.
struct RecordAt {
    std::size_t offset = 0;
    std::uint16_t signature = 0;
    std::uint16_t recordType = 0;
    std::uint8_t reserved = 0;
    std::uint8_t lastFlag = 0;
    std::uint32_t uncompressedLength = 0;
    std::uint32_t storedLength = 0;
    std::size_t blockOffset() const { return offset + 14; }
    std::size_t end() const { return blockOffset() + storedLength; }
};

// Reads the 14-byte record headers from `start` on, following each storedLength, until the
// bytes end or a header would run past them.
std::vector<RecordAt> WalkRecords(const Bytes& file, std::size_t start);

// The start of the block header in a record's stored bytes.
struct BlockHeader {
    std::uint8_t method = 0;
    std::uint32_t payloadLength = 0;
};
BlockHeader BlockHeaderOf(const Bytes& file, const RecordAt& record);

std::uint16_t Load16(const Bytes& b, std::size_t at);
std::uint32_t Load32(const Bytes& b, std::size_t at);
void Store16(Bytes& b, std::size_t at, std::uint16_t v);
void Store32(Bytes& b, std::size_t at, std::uint32_t v);

// Overwrites bytes of the file at `offset`.
void Overwrite(const fs::path& path, std::size_t offset, const Bytes& bytes);
void TruncateTo(const fs::path& path, std::size_t length);

// Expands the block of `record` in `file`.
Bytes ExpandRecord(const Bytes& file, const RecordAt& record);

// Mutation hook for the content of one record: expands its block, lets `edit` change the
// bytes, stores them again as a fresh block from PakCompress and fixes the record's two
// length fields. The record's other header fields stay as they were.
Bytes ReplaceRecordContent(const Bytes& file, const RecordAt& record,
                           const std::function<void(Bytes&)>& edit);

// A dictionary trained at level 9 on the 1024-byte pieces of `files`, at most `capacity` bytes;
// empty when training fails.
Bytes TrainedDictionary(const std::vector<Bytes>& files, std::size_t capacity);

// Collects the names handed to the progress callback.
struct Progress {
    static std::vector<std::string>& Names();
    static int Record(const char* name);
};

// A temporary directory that is the current directory for the test; the archive library is
// left with no archive open afterwards.
class InTempDir : public ::testing::Test {
protected:
    InTempDir();
    ~InTempDir() override;
    fs::path Path(const fs::path& p) const { return dir_ / p; }

    TempDir dir_;

private:
    CurrentDir cwd_;
};

}  // namespace mktest
