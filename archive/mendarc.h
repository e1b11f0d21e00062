// The archive library: patch files and plain archives.
//
// A patch file is a 272-byte header naming a reference file and the CRC-32 of up to three
// accepted versions of it, followed by records; a plain archive is records alone. Every record
// is a 14-byte header and one compressed block. docs/format.md describes the layout.
//
// These calls work on one current archive per process, the default of the archives the library
// holds by handle (archive.h). ArcOpenPatch and ArcOpen set it (closing any archive open
// before, and leaving none open when they fail); ArcClose clears it. ArcExtractEntry reads from
// it, ArcAddFile appends to it. The library prints nothing and is used from one thread
// (ArcAddFiles runs helper threads of its own inside the call).
//
// Names passed to the library are OS/2 names: the backslash separates their parts. On this
// host every backslash is taken as a slash when a file is opened. The reference file and the
// files an entry replaces are found as the system finds them, ASCII letters without case: a
// part of a name that names no file exactly means the one file of its folder that matches it
// without case (under that file's own name); with several such files, or none, it stays as it
// stands (ArcFindName).
#pragma once

#include <cstddef>
#include <cstdint>

// Signatures every record of an archive carries.
inline constexpr std::uint16_t SIG_PATCH = 0x1324;
inline constexpr std::uint16_t SIG_ARCHIVE = 0xDEAD;

// Record types.
inline constexpr std::uint16_t REC_FILEINFO = 1;
inline constexpr std::uint16_t REC_DATA = 3;
inline constexpr std::uint16_t REC_END = 4;
// The archive's zstd dictionary: records ahead of the first entry, one per 64 KiB piece, the
// last one flagged, each block (stored or zstd without a dictionary) expanding to its piece.
// Readers that do not know it pass it over; blocks of methods 2 and 3 need it.
inline constexpr std::uint16_t REC_DICTIONARY = 0x10;
// The base of a delta entry: one record directly in front of the entry's REC_FILEINFO record,
// naming the installed file the entry is rebuilt from, with its length, CRC-32 and BLAKE2b-256
// hash. The entry's data records may then carry delta blocks, which rebuild their bytes from
// ranges of that file. Readers that do not know it pass it over, and then refuse the delta
// blocks as damage.
inline constexpr std::uint16_t REC_DELTA_BASE = 0x11;
inline constexpr std::size_t ARC_BASE_HASH_SIZE = 32;
// A signature of every byte in front of it, the last record of a signed file; its block is
// stored and is read by the signing library (sign/mendsign.h). Readers that do not know it
// pass it over; this one requires that nothing follows it.
inline constexpr std::uint16_t REC_SIGNATURE = 0x20;
// Tree entries: a file stored under its path below the installation, directory parts
// included. REC_TREE_ENTRY takes the place of REC_FILEINFO (same layout), so that a reader that
// does not know it passes it over and then meets its data records outside an entry: damage,
// never a file unpacked flat. REC_FILE_META stands in front of it (and in front of its
// REC_DELTA_BASE record, when it has one): mode bits, modification time in UTC to the
// nanosecond, and the file's length in 64 bits. REC_TREE_FOLDER names a folder to create, with
// its mode and time. docs/format.md, "Tree entries".
inline constexpr std::uint16_t REC_TREE_ENTRY = 0x12;
inline constexpr std::uint16_t REC_FILE_META = 0x13;
inline constexpr std::uint16_t REC_TREE_FOLDER = 0x14;
// A file (or symbolic link) of the installation that a tree patch removes, by its path.
inline constexpr std::uint16_t REC_TREE_REMOVE = 0x15;
// The head of a tree patch: its flags (ARC_TREE_*), ahead of its first tree record, followed
// directly by one empty REC_DATA record, flagged. A reader that does not know it passes it
// over and meets that data record outside an entry: damage, whatever else the patch holds.
// A symbolic link is a tree entry whose metadata record's mode has the link's file-type bits
// (0120000) and whose data is the link's target.
inline constexpr std::uint16_t REC_TREE_HEAD = 0x16;
// The patch may make links whose target is absolute or leads out of the installation.
inline constexpr std::uint32_t ARC_TREE_OUTSIDE_LINKS = 1;
// The patch's names match exactly, for installations whose file system tells case: "Data.txt"
// and "data.txt" are two files, and no name is looked up without case. Without it names match
// as everywhere else, ASCII letters without case, and no two of the patch's paths may be one
// name so compared.
inline constexpr std::uint32_t ARC_TREE_EXACT_CASE = 2;
// Every flag this library knows; a tree head with any other is refused.
inline constexpr std::uint32_t ARC_TREE_KNOWN_FLAGS = ARC_TREE_OUTSIDE_LINKS | ARC_TREE_EXACT_CASE;
// The longest target a link may have.
inline constexpr std::size_t ARC_LINK_TARGET_MAX = 4095;
// The mode and time of the installation's own folder, set last, once everything else is done.
// Readers that do not know it pass it over: the folder keeps the time the run leaves.
inline constexpr std::uint16_t REC_TREE_TOP = 0x17;
// A piece of a delta stream (delta/stream.h), at most 65536 bytes, in place of the data records
// of an entry behind a base record: the pieces in order, the last one flagged, make one stream
// that rebuilds the whole file from its base. A reader that does not know it meets it inside
// an open entry, where only data records may stand: damage, and nothing changes.
inline constexpr std::uint16_t REC_DELTA_STREAM = 0x18;

inline constexpr std::uint32_t DATA_BLOCK_SIZE = 65536;
// The largest dictionary an archive carries (ArcAddDictionary, ArcTrainDictionary).
inline constexpr std::size_t ARC_MAX_DICTIONARY = 16 * DATA_BLOCK_SIZE;

inline constexpr std::size_t PATCHHEADER_SIZE = 272;
inline constexpr std::size_t REF_PATH_SIZE = 260;
inline constexpr std::size_t RECORDHEADER_SIZE = 14;
inline constexpr std::size_t FILEINFO_MIN = 27;   // empty name: 24 + 2 + NUL
inline constexpr std::size_t FILEINFO_MAX = 287;  // name of 235 characters
inline constexpr std::size_t NAME_MAX_STORED = FILEINFO_MAX - 52;
inline constexpr std::size_t OUTPUT_NAME_MAX = 259;

// Results of ArcOpenPatch.
inline constexpr int PATCH_OK = 0;
inline constexpr int PATCH_ERR_OPEN = 1;        // patch file cannot be opened, created or written,
                                                // or is shorter than its header
inline constexpr int PATCH_ERR_VERSION = 2;     // reference file of none of the accepted versions
inline constexpr int PATCH_ERR_INCOMPLETE = 3;  // a reference file cannot be opened
inline constexpr int PATCH_ERR_NOT_PATCH = 4;   // apply mode: what follows the header is no
                                                // record of a patch (the file is something else)

// Modes of ArcOpenPatch and ArcOpen.
inline constexpr int ARC_CREATE = 0;
inline constexpr int ARC_APPLY = 1;  // ArcOpenPatch: open and check; ArcOpen: read
inline constexpr int ARC_READ = 1;

// Apply mode (nonzero) opens `patchName`, makes sure that a record of a patch follows its
// header (when anything does), and checks the file its header names against the accepted
// CRC-32 values; create mode (0) creates `patchName` and writes the header for the
// reference files `ref1` (required) and `ref2`, `ref3` (optional, may be null). On PATCH_OK the
// archive stands at offset 272.
int ArcOpenPatch(const char* patchName, int mode, const char* ref1, const char* ref2,
                 const char* ref3);

// Create mode for a reference file that is not on disk as it will be when the patch is applied
// (an undo patch accepts the reference as another patch leaves it): creates `patchName` and
// writes a header naming `refPath` (stored as given, 1 to 259 characters) with the three
// accepted CRC-32 values exactly as passed. PATCH_OK with the archive open for writing at offset
// 272; PATCH_ERR_OPEN, none open, when the name is unusable or the file cannot be written.
int ArcCreatePatch(const char* patchName, const char* refPath, const std::uint32_t refCrc[3]);

// Opens a plain archive for reading (nonzero mode) or creates one (mode 0). 1 on success.
int ArcOpen(const char* archiveName, int mode);

// Closes the current archive, writing out what is buffered. 1 when that succeeded or nothing
// was open; 0 when data for an archive being written did not reach the file.
int ArcClose();

// Called with the output name, as the library spells it (".\DATA.BIN"), before an entry's file
// is written. The name is valid during the call only; the result is ignored.
using ArcProgressFn = int (*)(const char* outputName);

// What staging a tree patch does besides writing files: a folder made, a file or folder that
// the commit removes.
enum ArcChange : int {
    ARC_CHANGE_FOLDER_MADE = 1,
    ARC_CHANGE_REMOVED = 2,
};
// Called while a patch is staged (ArcBeginStage) with each folder about to be made and each
// file or folder that will be removed, by output name (a folder's ending in a backslash:
// ".\etc\"). Nothing is called for a removal that finds nothing there. The name is valid
// during the call only; the result is ignored.
using ArcChangeFn = int (*)(ArcChange change, const char* outputName);
// Sets the function ArcExtractEntry calls with the changes (null: none), until set again.
void ArcSetChangeFn(ArcChangeFn fn);

// Extracts the next entry, or the next whose stored name equals `filter` (ASCII letters
// compared without case). With a destination the file goes there under the part of its stored
// name behind the last backslash; without one, under the stored name. An existing file is
// replaced only once the entry is complete, so a failure leaves it unchanged.
// 1 when an entry was written whole and its stored dates, times and attributes applied;
// 0 otherwise, with ArcExtractResult telling why.
int ArcExtractEntry(const char* filter, const char* destination, ArcProgressFn progress);

// Delta entries' bases are looked up under `folder` (an OS/2 name) instead of under the
// destination, by ArcExtractEntry and ArcScan, until the archive is closed; null looks under
// the destination again. For unpacking an update somewhere else than the installation it
// applies to.
void ArcSetBaseFolder(const char* folder);

// Why the last ArcExtractEntry returned what it did.
enum ArcExtractOutcome : int {
    ARC_EXTRACTED = 0,     // an entry was written
    ARC_NO_ENTRY = 1,      // the archive ended (end of file, REC_END) with no entry found
    ARC_DAMAGED = 2,       // a record or block is unsound, or an entry ends early
    ARC_WRITE_FAILED = 3,  // the output file could not be created or written; errno
                           // tells why
    ARC_BAD_NAME = 4,      // the output name was refused (it would leave the destination,
                           // holds a control byte, or is too long)
    ARC_NOT_OPEN = 5,      // no archive open
    ARC_BASE_MISSING = 6,  // a delta entry's base cannot be read
    ARC_BASE_DIFFERS = 7,  // a delta entry's base holds other bytes than it was made from
    ARC_INTERRUPTED = 8,   // SIGINT, SIGTERM or SIGHUP came while ArcApplyPatch was staging
};
ArcExtractOutcome ArcExtractResult();

// Whether an entry stored under `storedName` unpacks where mendkit unpacks it (ArcExtractEntry
// with the destination ".\"), and the stored name holds no control byte: ARC_NAME_OK, or
// the first reason it would be refused.
enum ArcNameCheck : int {
    ARC_NAME_OK = 0,
    ARC_NAME_TOO_LONG = 1,    // more than NAME_MAX_STORED characters
    ARC_NAME_NO_BASE = 2,     // nothing behind the last backslash
    ARC_NAME_DOTS = 3,        // the part behind the last backslash is "." or ".."
    ARC_NAME_CONTROL = 4,     // a byte below 0x20, or 0x7F
    ARC_NAME_SLASH = 5,       // a slash behind the last backslash
};
ArcNameCheck ArcCheckStoredName(const char* storedName);

// Appends the file `name` as one entry; the name is stored as given. 1 when every record was
// written; 0 when no archive is open, the file cannot be read, the name is longer than
// NAME_MAX_STORED characters, or writing failed.
int ArcAddFile(const char* name);

// Called by ArcAddFiles for every file, in order, once its entry is written (`added` 1: every
// record handed to the archive) or has failed (`added` 0). Return 0 to stop: no later file is
// added.
using ArcAddFn = int (*)(std::size_t index, int added, void* context);

// Appends the files `names[0]` to `names[count - 1]` as entries, in that order, exactly as
// calling ArcAddFile for each would: the archive is the same byte for byte. The blocks are
// compressed on `threads` threads (0: one per processor the process may use, less one for the
// calling thread above two, at most 32), with at most sixteen blocks per thread read ahead. A file that cannot be read or whose name is too long adds
// nothing and is reported with 0; the callback decides whether to go on. A failure after an
// entry's first record (a read or write error) leaves the records written so far and stops.
// 1 when every file was added and the records written reached the archive's stream without
// error (it is flushed at the end); 0 otherwise, with errno ENOMEM when memory ran short and
// EAGAIN when the threads could not be started. More threads than processors are not started:
// `threads` is kept to one per processor, at most 32.
int ArcAddFiles(const char* const* names, std::size_t count, unsigned threads, ArcAddFn onFile,
                void* context);
// As ArcAddFiles, but the file stored under `names[i]` is read from `sources[i]` (an OS/2
// name), so that a file is stored under another name than its own.
int ArcAddFilesFrom(const char* const* sources, const char* const* names, std::size_t count,
                    unsigned threads, ArcAddFn onFile, void* context);

// Appends the file `source` (an OS/2 name), stored as `name`, as an entry rebuilt from a file
// the installation holds: `baseName`, a name relative to the installation (1 to NAME_MAX_STORED characters, no
// ".." part), whose content is that of `baseFile` now. Every block is the smaller of its delta
// against the base and its ordinary block; when the deltas save less than the base's record
// costs, the entry is written whole, as ArcAddFile writes it. `threads` as for ArcAddFiles.
// `*delta` (when given) receives 1 for a delta entry, 0 for a whole one. 1 when every record
// was written; 0 when no archive is being written, a file cannot be read, a name is refused,
// memory ran short (errno ENOMEM: both files are read whole to encode) or writing failed.
int ArcAddDeltaFile(const char* source, const char* name, const char* baseFile,
                    const char* baseName, unsigned threads, int* delta);

// One file for ArcAddDeltaFiles: `source` (an OS/2 name) stored as `name`, rebuilt from
// `baseFile` (stored as `baseName`) as ArcAddDeltaFile does; with `tree` 1 a tree entry, as
// ArcAddTreeDeltaFile, or without a base file (nullptr) as ArcAddTreeFile.
struct ArcDeltaFile {
    const char* source;
    const char* name;
    const char* baseFile;
    const char* baseName;
    int tree;
};

// Appends the entries of `files[0]` to `files[count - 1]`, in that order, exactly as calling
// ArcAddDeltaFile, ArcAddTreeDeltaFile or ArcAddTreeFile for each would: the archive is the same
// byte for byte. Several files are encoded at once, the largest first, on `threads` threads
// together (as for ArcAddFiles), as many as the memory they take allows: the files being
// encoded hold at most what the largest one takes alone or 96 MiB, whichever is more, and the
// threads one per 6 MiB of the largest base's suffix array (four bytes per byte) or of 48 MiB.
// Entries encoded ahead wait, compressed, for those before them (at most 64 files, 256 MiB of
// files).
// `deltas[i]` (when given) receives 1 for a delta entry and 0 otherwise before `onFile` is
// called for file i, as ArcAddFiles calls it: a file that cannot be read or whose name is
// refused adds nothing and is reported with 0, and the callback decides whether to go on. A
// write that fails stops at once. 1 when every file was added and written; 0 otherwise, with
// errno ENOMEM when memory ran short.
int ArcAddDeltaFiles(const ArcDeltaFile* files, std::size_t count, unsigned threads, int* deltas,
                     ArcAddFn onFile, void* context);

// Appends the file `source` (an OS/2 name) as a tree entry stored under `name`, its path below
// the installation with backslashes (no empty, "." or ".." part, not absolute): its metadata
// record (mode, modification time, 64-bit length) and the entry. 1 when every record was
// written; 0 when no archive is being written, the file cannot be read, the name is refused,
// memory ran short (the file is read whole) or writing failed.
int ArcAddTreeFile(const char* source, const char* name, unsigned threads);
// As ArcAddDeltaFile, as a tree entry.
int ArcAddTreeDeltaFile(const char* source, const char* name, const char* baseFile,
                        const char* baseName, unsigned threads, int* delta);
// Appends the symbolic link `source` (an OS/2 name; the link itself, never what it points to)
// as a tree entry stored under `name`: its metadata record (the link's type, its time, the
// target's length) and the entry, whose data is the target as readlink gives it. 1 when every
// record was written; 0 when no archive is being written, `source` is no link, its target is
// unusable (empty, longer than ARC_LINK_TARGET_MAX, or holding a control byte), the name is
// refused or writing failed. Whether the target leaves the installation is the caller's to
// judge (ArcLinkLeaves, ArcSetTreeFlags).
int ArcAddTreeLink(const char* source, const char* name);
// 1 when a link stored at `storedName` (a tree path) with `target` would leave the
// installation: an absolute target, more ".." parts than folders above it, or a ".." behind a
// named part. mendkit refuses such links unless the patch has ARC_TREE_OUTSIDE_LINKS.
int ArcLinkLeaves(const char* storedName, const char* target);
// The flags of the tree patch being written (ARC_TREE_*), recorded in its head, which is
// written ahead of the first tree record; call before that. 1 when taken.
int ArcSetTreeFlags(std::uint32_t flags);
// Appends a removal record: the file or symbolic link at `name` (a tree path) is removed by the
// commit that applies the patch. 1 when the record was written.
int ArcAddTreeRemoval(const char* name);
// The same for a folder, which must be empty once the patch's other removals are done; a
// folder removal comes after the removals inside it.
int ArcAddTreeFolderRemoval(const char* name);
// 1 when `storedName` can be a tree entry's or folder's path: 1 to NAME_MAX_STORED characters,
// parts separated by backslashes, none empty, "." or "..", none holding a slash or a control
// byte, no drive letter; 0 otherwise.
int ArcCheckTreeName(const char* storedName);
// Appends a folder record for the folder `source` (an OS/2 name), stored as `name` (a tree
// path, as for ArcAddTreeFile), with its mode and modification time. A folder record comes
// before the entries inside it. 1 when the record was written.
int ArcAddTreeFolder(const char* source, const char* name);
// Appends the record of the installation's own folder: the mode and modification time of the
// folder `source` (an OS/2 name), which mendkit gives the folder it applies the patch in once
// all else is done. 1 when the record was written.
int ArcAddTreeTop(const char* source);

// Writes `size` bytes (1 to ARC_MAX_DICTIONARY) of a zstd dictionary (as ZDICT trains it) into
// the archive being written, as its REC_DICTIONARY records (one per 65536 bytes, the last one
// flagged), and compresses every later block with it. Must come before the first ArcAddFile or
// ArcAddFiles, once per archive. 1 when the records were written; 0 when no archive is being
// written, records are already there, the bytes are no dictionary, or writing failed (then no
// dictionary is in use). Opening or closing an archive drops the dictionary.
int ArcAddDictionary(const void* dictionary, std::size_t size);

// Trains a dictionary for the files `names[0]` to `names[count - 1]` (as they will be added)
// from a deterministic sample of their bytes and names, into `dictionary`, which has room for
// `capacity` bytes: the dictionary is at most that large, and at most ARC_MAX_DICTIONARY.
// `*size` receives its length. 1 when a dictionary was made that saves more than it costs; 0
// when the files are too few or too small for one (errno 0): they are then best added without
// one; 0 with errno ENOMEM when memory ran short, which decides nothing: adding the files
// without a dictionary then would make another archive than a run with memory enough.
int ArcTrainDictionary(const char* const* names, std::size_t count, void* dictionary,
                       std::size_t capacity, std::size_t* size);
// As ArcTrainDictionary for files read from `sources[i]` and stored as `names[i]`.
int ArcTrainDictionaryFrom(const char* const* sources, const char* const* names, std::size_t count,
                           void* dictionary, std::size_t capacity, std::size_t* size);

// The name, in OS/2 form, of the file `os2Name` means on this host: each part as it stands when
// a file of exactly that name exists, else the one file of its folder whose name matches it
// with ASCII letters compared without case, else as it stands. 1 when it fit into `found`,
// `size` bytes with the NUL.
int ArcFindName(const char* os2Name, char* found, std::size_t size);

// CRC-32 (IEEE 802.3) of `count` bytes.
std::uint32_t CrcBuffer(const void* data, std::uint32_t count);
// The complement of the 8-bit sum of `count` bytes, as a 32-bit value (upper 24 bits set).
std::int32_t SumBytes(const void* data, std::uint32_t count);
// The CRC-32 of the whole file `name` (found as ArcFindName finds it) into `*crc`; 1 when the
// file was read, 0 when it cannot be opened, is no regular file (a directory, FIFO or device)
// or a read fails (then `*crc` is unchanged).
int CrcFile(const char* name, std::uint32_t* crc);

// ---- Reading an archive without extracting it ----

// What the start of an archive says about it.
struct ArcHeaderInfo {
    int isPatch = 0;                  // 1 for a patch file, 0 for a plain archive
    char refPath[REF_PATH_SIZE] = {};  // patch files: the reference file's name
    std::uint32_t refCrc[3] = {};     // patch files: the accepted CRC-32 values
};

// Opens a patch file or a plain archive for reading, whatever its reference file says, and
// tells which it is by the signature of its first record (a patch file of only its header
// counts as a patch; one whose header is followed by anything but a record of a patch is
// neither). On 1 the archive stands at its first record; on 0 none is open.
int ArcOpenForReading(const char* name, ArcHeaderInfo* header);

// One entry as a scan finds it.
struct ArcEntryInfo {
    const char* name = nullptr;              // the stored name; valid during the callback
    const char* outputName = nullptr;        // with a destination: the name it unpacks to
    const char* targetName = nullptr;        // with a destination: the name of the file it is
                                             // written to, found as ArcExtractEntry finds it
    std::uint8_t status[24] = {};            // its FILESTATUS3 image
    std::uint64_t offset = 0;                // of its REC_FILEINFO record
    std::uint64_t dataLength = 0;            // bytes its data records carry
    std::uint64_t storedLength = 0;          // bytes of all its records, headers included
    std::uint32_t dataCrc = 0;               // CRC-32 of its content (ARC_SCAN_EXPAND only)
    std::uint32_t records = 0;               // data records
    // Delta entries: the base as the record names it, and as it is looked up with a
    // destination; null for an entry stored whole. Valid during the callback.
    const char* baseName = nullptr;
    const char* baseOutputName = nullptr;
    std::uint64_t baseLength = 0;
    std::uint32_t deltaRecords = 0;          // data records that are delta blocks
    int rebuilt = 0;  // ARC_SCAN_EXPAND: 1 when every block was expanded or rebuilt (a delta
                      // entry's only with a destination that holds its base)
    // Tree entries: the stored name is the path below the destination; mode bits and
    // modification time (UTC) from the metadata record. 0 for a flat entry.
    int tree = 0;
    std::uint32_t mode = 0;
    std::int64_t mtimeSeconds = 0;
    std::uint32_t mtimeNanoseconds = 0;
    // A symbolic link (a tree entry): 1, with its target (valid during the callback).
    int link = 0;
    const char* linkTarget = nullptr;
};

enum ArcScanMode : int {
    ARC_SCAN_CHECK = 0,   // check every block's head and payload checksum; expand none but
                          // the information records
    ARC_SCAN_EXPAND = 1,  // expand every block and check what it gives
};

enum ArcScanProblem : int {
    ARC_SCAN_SOUND = 0,
    ARC_SCAN_DAMAGED = 1,     // `offset` is the record where the damage was found
    ARC_SCAN_BAD_NAME = 2,    // an entry's output name is refused
    ARC_SCAN_IN_THE_WAY = 3,  // a directory stands at an entry's output name
    ARC_SCAN_STOPPED = 4,     // the callback asked to stop
    ARC_SCAN_NOT_OPEN = 5,
    // With a destination: the installation lacks a delta entry's base, or holds other content
    // under its name (`outputName` names it). The rest of the archive is checked first: any
    // damage is reported instead.
    ARC_SCAN_BASE_MISSING = 6,
    ARC_SCAN_BASE_DIFFERS = 7,
    ARC_SCAN_INTERRUPTED = 8,  // a signal came while ArcApplyPatch was checking
    ARC_SCAN_NO_MEMORY = 9,
};

struct ArcScanReport {
    ArcScanProblem problem = ARC_SCAN_SOUND;
    std::uint64_t offset = 0;           // where the problem was found
    char detail[96] = {};               // what was wrong, in a few words
    char outputName[OUTPUT_NAME_MAX + 1] = {};  // the name, for BAD_NAME and IN_THE_WAY (the
                                                // destination itself when it is marked
                                                // immutable or append-only)
    std::uint64_t entries = 0;
    std::uint64_t dataBytes = 0;
    std::uint64_t dictionaryStored = 0;  // bytes of the dictionary's records, headers included
    std::uint64_t deltaEntries = 0;
    std::uint64_t unrebuiltEntries = 0;  // ARC_SCAN_EXPAND: delta entries only checked
    std::uint32_t treeFlags = 0;  // from a tree patch's head (ARC_TREE_*)
    int treeHead = 0;             // 1 when the patch has one
    int removal = 0;              // IN_THE_WAY: 1 when `outputName` is one the patch removes
    // With a destination: what its file system does not keep of what the patch carries
    // (ARC_UNKEPT_*); the patch applies all the same.
    std::uint32_t unkept = 0;
};
inline constexpr std::uint32_t ARC_UNKEPT_MODES = 1;  // file modes (exFAT gives every file 0777)
inline constexpr std::uint32_t ARC_UNKEPT_TIMES = 2;  // modification times to the second

// Called for every entry once all its records are checked; return 0 to stop the scan.
using ArcEntryFn = int (*)(const ArcEntryInfo* entry, void* context);

// Called by ArcScan for every removal record of a tree patch, with its path (valid during the
// call) and whether it names a folder, while set; null stops it.
using ArcRemovalFn = void (*)(const char* path, int folder, void* context);
void ArcScanRemovals(ArcRemovalFn onRemoval, void* context);
// The same for every folder record of a tree patch, with its path, its mode bits and its
// modification time (UTC), and for the record of the installation's own folder, with the
// empty path.
using ArcFolderFn = void (*)(const char* path, std::uint32_t mode, std::int64_t seconds,
                             std::uint32_t nanoseconds, void* context);
void ArcScanFolders(ArcFolderFn onFolder, void* context);

// Walks the current archive from where it stands to its end and checks it: every record whole
// and of the archive's signature, every block sound, every entry a REC_FILEINFO record and
// REC_DATA records up to one marked last whose bytes add up to the size the entry records, and
// nothing but whole records up to the end of the file or REC_END. Unknown record types between
// entries are passed over. With a destination, every output name is built as ArcExtractEntry
// would and must be acceptable, and whatever stands at it must be replaceable: no directory,
// no file marked immutable or append-only, no mount point (a symbolic link, FIFO or device node
// is replaced, never opened); and every delta entry's base must be there with the content it
// was made from. The archive is left where it stood. Delta blocks are rebuilt in
// ARC_SCAN_EXPAND mode when their base is there, and only checked otherwise.
// 1 when the archive is sound; 0 with the first problem in `*report`.
int ArcScan(ArcScanMode mode, const char* destination, ArcEntryFn onEntry, void* context,
            ArcScanReport* report);

// ---- Applying all or nothing ----

// While a stage is open, ArcExtractEntry writes every entry whole under a temporary name
// beside its output name and leaves it there; nothing under an output name changes.
// ArcCommitStage then moves them all onto their names in archive order; ArcDiscardStage (and
// ArcClose, and any open operation) removes them.
void ArcBeginStage();
// 1 when every staged file is in place. On 0, `*failedName` (when given) receives the output
// name that could not be replaced; files before it are in place, those after it discarded.
int ArcCommitStage(const char** failedName);
void ArcDiscardStage();

// ---- Applying a patch to an installation ----

enum ArcApplyResult : int {
    ARC_APPLIED = 0,             // every file of the patch is in place
    ARC_APPLY_CANNOT_OPEN = 1,   // the patch cannot be opened or is shorter than its header
    ARC_APPLY_WRONG_VERSION = 2, // the reference file is of none of the accepted versions, or a
                                 // delta entry's base (`outputName`) holds other content
    ARC_APPLY_INCOMPLETE = 3,    // the reference file, or a delta entry's base (`outputName`),
                                 // cannot be read or is no regular file
    ARC_APPLY_DAMAGED = 4,       // the patch is damaged, or changed while it was applied
    ARC_APPLY_CANNOT_WRITE = 5,  // `outputName` could not be written (the disk is full, memory
                                 // ran out, something is in the way)
    ARC_APPLY_UNTRUSTED = 6,     // the trust hook refused the patch
    ARC_APPLY_INTERRUPTED = 7,   // `signal` (SIGINT, SIGTERM, SIGHUP) came before the commit
    ARC_APPLY_STOPPED = 8,       // the progress callback asked to stop, before the commit
    ARC_APPLY_INTERNAL = 99,     // ArcOpenPatch gave `code`, none of its documented results
};
// Every result but ARC_APPLIED leaves the installation as it was (a commit an earlier run left
// cut short, finished or undone, aside).

// What the run found of an earlier run's commit that was cut short.
enum ArcRecovery : int {
    ARC_RECOVERY_NONE = 0,         // nothing to do (temporary files left are removed silently)
    ARC_RECOVERY_FINISHED = 1,     // it was finished: its files are all in place
    ARC_RECOVERY_ROLLED_BACK = 2,  // it was undone: the files are all as before it
    ARC_RECOVERY_FAILED = 3,       // it could be neither; nothing more is done
};

struct ArcApplyHooks {
    // Called with every output name before its file is written (see ArcExtractEntry). A
    // negative result stops the run before its commit (ARC_APPLY_STOPPED).
    ArcProgressFn progress = nullptr;
    // Called with every folder made and everything removed (see ArcChangeFn) as the stage
    // comes to it; a negative result stops the run as the progress callback's does.
    ArcChangeFn changed = nullptr;
    // The trust step: called with a read-only descriptor of the patch file once it is open and
    // its header read (the reference file checked), before any of its records is read; return
    // 0 to refuse the patch. It must leave the descriptor's offset where it found it. Every
    // later step reads this same open file; the stage proves that it read what the check read.
    int (*trust)(int patchFd, void* context) = nullptr;
    // Called once, before the patch is opened, when an earlier run's commit was finished or
    // undone.
    void (*recovered)(ArcRecovery how, void* context) = nullptr;
    void* context = nullptr;
};

struct ArcApplyReport {
    ArcApplyResult result = ARC_APPLIED;
    int code = 0;                               // ArcOpenPatch's result
    int signal = 0;                             // for ARC_APPLY_INTERRUPTED
    ArcRecovery recovered = ARC_RECOVERY_NONE;
    // The file the result is about, as the progress lines spell it (".\DATA.BIN", ".\" for the
    // installation's own folder): for ARC_APPLY_CANNOT_WRITE the one that could not be written
    // or removed; for ARC_APPLY_WRONG_VERSION and ARC_APPLY_INCOMPLETE the reference file or
    // the delta entry's base.
    char outputName[OUTPUT_NAME_MAX + 1] = {};
    // ARC_APPLY_CANNOT_WRITE: the reason the system gave (an errno value), or 0 with `detail`
    // saying what stood in the way where no call failed (a file where a folder must go); and
    // 1 in `removal` when `outputName` was to be removed rather than written.
    int error = 0;
    int removal = 0;
    char detail[96] = {};
    std::uint32_t unkept = 0;  // ARC_UNKEPT_*: what the installation's file system did not keep
};

// Applies the patch `patchName` to the installation in the current directory, all or nothing
// (archive/apply.cc tells the steps): waits for the installation's lock, finishes or undoes a
// commit an earlier run left cut short, opens the patch, lets the trust hook judge it, checks
// the reference file and the whole patch, writes every entry under a temporary name and, only
// when all are complete, commits them: journalled and synced, so that a crash or power loss
// during the commit is finished or undone by the next run. SIGINT, SIGTERM and SIGHUP are held
// off while it runs (SIGPIPE is ignored): before the commit they end it with nothing changed;
// during the commit they wait for its end. Returns the result, also in `report` (which may be
// null).
int ArcApplyPatch(const char* patchName, const ArcApplyHooks* hooks, ArcApplyReport* report);

// Under the installation's lock, finishes or undoes the commit a run cut short left in the
// current directory, and removes the temporary files of interrupted runs. 1 when the directory
// is in order, with `*how` what was done; 0 when it could not be, with the name that stood in
// the way in `failedName` (room for `failedSize` bytes), spelt as ArcApplyReport spells it.
int ArcRecover(ArcRecovery* how, char* failedName, std::size_t failedSize);
// As ArcRecover, with what stood in the way, when it could not be, in `report` as
// ArcApplyPatch gives it (`result` ARC_APPLY_CANNOT_WRITE; ARC_APPLIED otherwise).
int ArcRecoverReport(ArcRecovery* how, ArcApplyReport* report);
