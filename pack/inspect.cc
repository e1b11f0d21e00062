// list and test: reading a patch or archive whole without extracting it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/beneath.h"
#include "pack/commands.h"
#include "pack/common.h"
#include "sign/mendsign.h"
#include "pack/options.h"
#include "pack/progress.h"

namespace mendpack {
namespace {

// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool IsUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1, cp = c & 0x1Fu;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2, cp = c & 0x0Fu;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3, cp = c & 0x07u;
        } else {
            return false;
        }
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3Fu);
        }
        static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

// A JSON string. Names are bytes of the system's code page: kept as they are when they read
// as UTF-8, otherwise every byte above 127 is taken as the Latin-1 character of that value.
std::string JsonString(std::string_view s) {
    const bool utf8 = IsUtf8(s);
    std::string out = "\"";
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        char esc[8];
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F || (c >= 0x80 && !utf8)) {
                    std::snprintf(esc, sizeof esc, "\\u%04x", c);
                    out += esc;
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

// Names printed for people: control bytes would drive the terminal, so they are shown as \xNN.
std::string Printable(std::string_view s) {
    std::string out;
    for (char ch : s) {
        if (common::IsControl(ch)) {
            const auto c = static_cast<unsigned char>(ch);
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02X", c);
            out += esc;
        } else {
            out += ch;
        }
    }
    return out;
}

// A tree patch's records beside its entries: the folders it makes (or whose mode and time it
// sets), the installation's own folder among them under the empty name, and what it removes.
struct TreeRecords {
    struct Folder {
        std::string name;
        std::uint32_t mode = 0;
        std::int64_t seconds = 0;
    };
    struct Removal {
        std::string name;
        bool folder = false;
    };
    std::vector<Folder> folders;
    std::vector<Removal> removals;
};

// The calls that collect the tree records a scan meets into `records`.
arc::ScanCalls CollectTreeRecords(TreeRecords* records) {
    arc::ScanCalls calls;
    calls.folder = [records](const char* path, std::uint32_t mode, std::int64_t seconds,
                             std::uint32_t) {
        records->folders.push_back({path, mode, seconds});
    };
    calls.removal = [records](const char* path, bool folder) {
        records->removals.push_back({path, folder});
    };
    return calls;
}

// A folder's name as listed: its stored path and a backslash; the installation's own is ".\".
std::string FolderName(const std::string& stored) {
    return stored.empty() ? std::string(".\\") : Printable(stored) + "\\";
}

// A folder record's time (UTC) as the date and time columns show it; false when out of range.
bool FolderTime(std::int64_t seconds, std::string* date, std::string* time) {
    const auto t = static_cast<std::time_t>(seconds);
    std::tm tm {};
    if (static_cast<std::int64_t>(t) != seconds || ::gmtime_r(&t, &tm) == nullptr) return false;
    char d[32], h[16];
    std::snprintf(d, sizeof d, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    std::snprintf(h, sizeof h, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    *date = d;
    *time = h;
    return true;
}

std::string OctalMode(std::uint32_t mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777u));
    return text;
}

void PrintText(const std::string& file, const ArcHeaderInfo& header,
               const std::vector<Entry>& entries, const ArcScanReport& report,
               const SignInfo& signature, const TreeRecords& tree) {
    if (header.isPatch) {
        std::printf("%s: patch for %s\n", file.c_str(), Printable(header.refPath).c_str());
        std::printf("accepted versions: %s %s %s\n", Hex32(header.refCrc[0]).c_str(),
                    Hex32(header.refCrc[1]).c_str(), Hex32(header.refCrc[2]).c_str());
    } else {
        std::printf("%s: archive\n", file.c_str());
    }
    std::printf("%10s %10s  %-10s %-8s  %-4s  %s\n", "size", "stored", "date", "time", "attr",
                "name");
    std::uint64_t size = 0, stored = 0;
    for (const Entry& e : entries) {
        const std::string date = LastWriteDate(e.status), time = LastWriteTime(e.status);
        const std::string delta =
            e.baseName.empty() ? "" : "  (delta from " + Printable(e.baseName) + ")";
        std::printf("%10llu %10llu  %-10s %-8s  %-4s  %s%s\n",
                    static_cast<unsigned long long>(e.dataLength),
                    static_cast<unsigned long long>(e.storedLength),
                    date.empty() ? "-" : date.c_str(), time.empty() ? "-" : time.c_str(),
                    AttributeLetters(e.status).c_str(), Printable(e.name).c_str(),
                    e.link ? (" -> " + Printable(e.linkTarget)).c_str() : delta.c_str());
        size += e.dataLength;
        stored += e.storedLength;
    }
    // Folders show their mode where files show their attributes.
    for (const TreeRecords::Folder& f : tree.folders) {
        std::string date = "-", time = "-";
        FolderTime(f.seconds, &date, &time);
        std::printf("%10s %10s  %-10s %-8s  %-4s  %s  (folder)\n", "-", "-", date.c_str(),
                    time.c_str(), OctalMode(f.mode).c_str(), FolderName(f.name).c_str());
    }
    for (const TreeRecords::Removal& r : tree.removals)
        std::printf("%10s %10s  %-10s %-8s  %-4s  %s  (removed)\n", "-", "-", "-", "-", "-",
                    r.folder ? FolderName(r.name).c_str() : Printable(r.name).c_str());
    // The stored total is every record the entries and the dictionary take.
    stored += report.dictionaryStored;
    std::printf("%zu %s, %llu bytes, %llu stored", entries.size(),
                entries.size() == 1 ? "entry" : "entries", static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(stored));
    if (report.dictionaryStored != 0)
        std::printf(" (%llu of them the dictionary)",
                    static_cast<unsigned long long>(report.dictionaryStored));
    std::printf("\n");
    if ((report.treeFlags & ARC_TREE_OUTSIDE_LINKS) != 0)
        std::printf("its links may lead outside the installation (made with --allow-outside-links)\n");
    if ((report.treeFlags & ARC_TREE_EXACT_CASE) != 0)
        std::printf("its names match exactly, for installations whose file system tells case\n");
    if (signature.status == SIGN_VALID)
        std::printf("signed by key ID %s (trusted comment: %s); mendpack verify checks it\n",
                    SignKeyIdText(signature.signer.id).c_str(),
                    Printable(signature.trustedComment).c_str());
}

// The signature's object in JSON, or nothing for an unsigned file. `checked`: whether its
// signatures were checked (test) or the record only read (list).
void PrintSignatureJson(const SignInfo& signature, bool checked) {
    if (signature.status == SIGN_VALID) {
        std::printf(", \"signature\": {\"keyId\": \"%s\", \"trustedComment\": %s%s}",
                    SignKeyIdText(signature.signer.id).c_str(),
                    JsonString(signature.trustedComment).c_str(),
                    checked ? ", \"verifies\": true" : "");
    } else if (signature.status == SIGN_INVALID) {
        std::printf(", \"signature\": {\"keyId\": \"%s\", \"verifies\": false, \"problem\": %s}",
                    SignKeyIdText(signature.signer.id).c_str(), JsonString(signature.why).c_str());
    }
}

void PrintJson(const std::string& file, const ArcHeaderInfo& header,
               const std::vector<Entry>& entries, const ArcScanReport& report,
               const ArcScanReport* damage, const SignInfo& signature, const TreeRecords& tree) {
    std::printf("{\"file\": %s, \"type\": \"%s\"", JsonString(file).c_str(),
                header.isPatch ? "patch" : "archive");
    if (header.isPatch)
        std::printf(", \"reference\": %s, \"accepted\": [\"%s\", \"%s\", \"%s\"]",
                    JsonString(header.refPath).c_str(), Hex32(header.refCrc[0]).c_str(),
                    Hex32(header.refCrc[1]).c_str(), Hex32(header.refCrc[2]).c_str());
    std::printf(", \"entries\": [");
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        const std::string date = LastWriteDate(e.status), time = LastWriteTime(e.status);
        std::printf(
            "%s\n  {\"name\": %s, \"size\": %llu, \"stored\": %llu, \"date\": %s, \"time\": %s, "
            "\"attributes\": \"%s\", \"attributeBits\": %u, \"offset\": %llu",
            i == 0 ? "" : ",", JsonString(e.name).c_str(),
            static_cast<unsigned long long>(e.dataLength),
            static_cast<unsigned long long>(e.storedLength),
            date.empty() ? "null" : JsonString(date).c_str(),
            time.empty() ? "null" : JsonString(time).c_str(), AttributeLetters(e.status).c_str(),
            AttributeBits(e.status), static_cast<unsigned long long>(e.offset));
        // Only delta entries have these, so a patch without them lists as it always did.
        if (!e.baseName.empty())
            std::printf(", \"base\": %s, \"baseSize\": %llu", JsonString(e.baseName).c_str(),
                        static_cast<unsigned long long>(e.baseLength));
        if (e.link) std::printf(", \"link\": %s", JsonString(e.linkTarget).c_str());
        std::printf("}");
    }
    std::printf("%s]", entries.empty() ? "" : "\n");
    // Only a tree patch has these, so others list as they always did.
    if (!tree.folders.empty()) {
        std::printf(", \"folders\": [");
        for (std::size_t i = 0; i < tree.folders.size(); ++i) {
            const TreeRecords::Folder& f = tree.folders[i];
            std::string date, time;
            const bool dated = FolderTime(f.seconds, &date, &time);
            std::printf("%s\n  {\"name\": %s, \"mode\": \"%s\", \"date\": %s, \"time\": %s}",
                        i == 0 ? "" : ",", JsonString(f.name).c_str(), OctalMode(f.mode).c_str(),
                        dated ? JsonString(date).c_str() : "null",
                        dated ? JsonString(time).c_str() : "null");
        }
        std::printf("\n]");
    }
    if (!tree.removals.empty()) {
        std::printf(", \"removals\": [");
        for (std::size_t i = 0; i < tree.removals.size(); ++i)
            std::printf("%s\n  {\"name\": %s, \"folder\": %s}", i == 0 ? "" : ",",
                        JsonString(tree.removals[i].name).c_str(),
                        tree.removals[i].folder ? "true" : "false");
        std::printf("\n]");
    }
    std::printf(", \"dictionaryStored\": %llu", static_cast<unsigned long long>(report.dictionaryStored));
    if ((report.treeFlags & ARC_TREE_OUTSIDE_LINKS) != 0) std::printf(", \"outsideLinks\": true");
    if ((report.treeFlags & ARC_TREE_EXACT_CASE) != 0) std::printf(", \"exactCase\": true");
    PrintSignatureJson(signature, false);
    if (damage != nullptr)
        std::printf(", \"sound\": false, \"damage\": {\"offset\": %llu, \"detail\": %s}",
                    static_cast<unsigned long long>(damage->offset),
                    JsonString(damage->detail).c_str());
    else
        std::printf(", \"sound\": true");
    std::printf("}\n");
}

// How a patch fits the installation in the current directory.
struct Fit {
    bool referenceFound = false;
    std::uint32_t crc = 0;
    int version = 0;  // 1 to 3: the accepted version the reference file is; 0: none
    bool scanned = false;
    std::string scanProblem;  // why the output names could not be checked
    std::size_t files = 0, replaced = 0;
    // Per entry: its stored name, where it lands, and whether a file stands there now.
    struct Landing {
        std::string name, target;
        bool replaces = false;
        std::string link;  // a link's target
    };
    // A tree patch's folders and removals, and whether something stands at each now.
    struct Other {
        std::string name, target;
        bool there = false;
        bool removed = false;  // a removal (else a folder made or set)
        bool folder = false;
    };
    std::vector<Other> others;
    std::vector<Landing> landings;
    std::vector<std::string> blocked;  // output names with something else than a file at them
    std::string directoryProblem;      // why the directory cannot be written
    std::uint64_t rebuilt = 0;         // delta entries rebuilt from their bases there
    bool trustFile = false;            // the installation holds mendkit.trust
    bool trusted = false;              // and the patch is signed by one of its keys
    std::string trustProblem;          // why mendkit would refuse the patch, with a trust file
    std::uint32_t unkept = 0;          // ARC_UNKEPT_*: what the folder's file system does not keep
    bool fits() const {
        return version != 0 && scanned && blocked.empty() && directoryProblem.empty() &&
               (!trustFile || trusted);
    }
};

// What the installation's trust file, when it has one, says of the patch `file` (a name that
// opens it): mendkit applies it only when it is signed by one of the file's keys.
void CheckTrust(const std::string& dir, const std::string& file, Fit* fit) {
    const std::string path = dir + "/" + SIGN_TRUST_FILE;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return;
    fit->trustFile = true;
    std::vector<SignPublicKey> keys;
    std::string why;
    if (!SignLoadTrustFile(path.c_str(), &keys, &why)) {
        fit->trustProblem = std::string(SIGN_TRUST_FILE) + " refuses every patch: " + why;
        return;
    }
    const SignInfo info = SignCheckFile(file.c_str(), &keys, false);
    fit->trusted = info.status == SIGN_TRUSTED;
    if (info.status == SIGN_UNSIGNED)
        fit->trustProblem = "not signed, and " + std::string(SIGN_TRUST_FILE) + " asks for a signature";
    else if (info.status == SIGN_UNTRUSTED)
        fit->trustProblem = "signed by key ID " + SignKeyIdText(info.signer.id) + ", not a key of " +
                            SIGN_TRUST_FILE;
    else if (!fit->trusted)
        fit->trustProblem = "signature does not verify: " + info.why;
}

// Whether the reference file, seen from the current directory, is of an accepted version, and
// whether every entry can be written there, judged as mendkit judges it: names acceptable and
// whatever stands at them replaceable (the scan refuses a directory, a file marked immutable
// or append-only, a mount point, and a directory so marked; a symbolic link, FIFO or device
// node is replaced, never opened), and the directory writable; and whether every delta
// entry's base is there as the patch was made from, each delta entry rebuilt from it
// (`rebuild`: the patch has some).
Fit CheckFit(arc::Archive& archive, const ArcHeaderInfo& header, bool rebuild) {
    Fit fit;
    fit.referenceFound = CrcFile(header.refPath, &fit.crc) == 1;
    for (int slot = 0; fit.referenceFound && slot < 3 && fit.version == 0; ++slot)
        if (header.refCrc[slot] == fit.crc) fit.version = slot + 1;
    std::vector<Entry> entries;
    ArcScanReport report;
    TreeRecords tree;
    fit.scanned = ScanEntries(archive, rebuild ? ARC_SCAN_EXPAND : ARC_SCAN_CHECK, ".\\", &entries,
                              &report, nullptr, CollectTreeRecords(&tree));
    if (!fit.scanned) fit.scanProblem = DescribeProblem(report);
    fit.unkept = report.unkept;
    fit.rebuilt = report.deltaEntries;
    fit.files = entries.size();
    // What stands at each name, seen as mendkit sees it: from inside, never through a link
    // that leads out.
    platform::Root here;
    const bool opened = here.Open(".");
    const auto there = [&](const std::string& target) {
        struct stat st {};
        return opened && here.Lstat(ToHostName(target), &st);
    };
    for (const Entry& e : entries) {
        const bool replaces = there(e.targetName);
        if (replaces) ++fit.replaced;
        fit.landings.push_back({e.name, e.targetName, replaces, e.linkTarget});
    }
    for (const TreeRecords::Folder& f : tree.folders) {
        const std::string target = f.name.empty() ? ".\\" : ".\\" + f.name + "\\";
        fit.others.push_back({FolderName(f.name), target, there(target), false, true});
    }
    for (const TreeRecords::Removal& r : tree.removals) {
        const std::string target = ".\\" + r.name + (r.folder ? "\\" : "");
        fit.others.push_back({r.folder ? FolderName(r.name) : Printable(r.name), target,
                              there(target), true, r.folder});
    }
    if (::access(".", W_OK) != 0) fit.directoryProblem = std::strerror(errno);
    return fit;
}

// The fit in words: what fits on standard output, what does not as errors.
void PrintFit(const std::string& file, const std::string& dir, const ArcHeaderInfo& header,
              const Fit& fit) {
    const std::string ref = Printable(header.refPath);
    if (!fit.referenceFound)
        Fail(file, "reference " + ref + " is missing in " + dir);
    else if (fit.version == 0)
        Fail(file, "reference " + ref + " in " + dir + " has CRC-32 " + Hex32(fit.crc) +
                       ", none of the accepted versions");
    else if (!Quiet())
        std::printf("reference %s: CRC-32 %s is accepted version %d\n", ref.c_str(),
                    Hex32(fit.crc).c_str(), fit.version);
    if (!fit.scanned) Fail(file, fit.scanProblem + " in " + dir);
    if (fit.scanned && fit.rebuilt > 0 && !Quiet())
        std::printf("%llu delta %s rebuilt from %s bases in %s\n",
                    static_cast<unsigned long long>(fit.rebuilt), fit.rebuilt == 1 ? "entry" : "entries",
                    fit.rebuilt == 1 ? "its" : "their", dir.c_str());
    for (const std::string& name : fit.blocked)
        Fail(file, "cannot write " + Printable(name) + " in " + dir + ": not a regular file");
    if (!fit.directoryProblem.empty()) Fail(dir, "cannot write here: " + fit.directoryProblem);
    if (!fit.trustProblem.empty()) Fail(file, fit.trustProblem + " in " + dir);
    else if (fit.trusted && !Quiet())
        std::printf("signed by a key of %s in %s\n", SIGN_TRUST_FILE, dir.c_str());
    if (fit.scanned && fit.blocked.empty() && fit.directoryProblem.empty() && !Quiet())
        std::printf("%zu %s can be written in %s (%zu replaced, %zu new)\n", fit.files,
                    fit.files == 1 ? "file" : "files", dir.c_str(), fit.replaced,
                    fit.files - fit.replaced);
    // Where each entry lands: a flat entry named with folders lands at the top.
    if (fit.scanned && !Quiet())
        for (const Fit::Landing& l : fit.landings)
            std::printf("  %s -> %s (%s%s%s)\n", Printable(l.name).c_str(), Printable(l.target).c_str(),
                        l.link.empty() ? "" : "a link to ", Printable(l.link).c_str(),
                        l.link.empty() ? (l.replaces ? "replaced" : "new") : (l.replaces ? ", replaced" : ", new"));
    if (fit.scanned && !Quiet())
        for (const Fit::Other& o : fit.others)
            std::printf("  %s -> %s (%s)\n", o.name.c_str(), Printable(o.target).c_str(),
                        o.removed ? (o.there ? "removed" : "removed, not there")
                                  : (o.there ? "a folder, there" : "a folder, new"));
    if ((fit.unkept & ARC_UNKEPT_MODES) != 0)
        Warn(dir, "its file system keeps no file modes: the modes the patch carries will not be kept");
    if ((fit.unkept & ARC_UNKEPT_TIMES) != 0)
        Warn(dir, "its file system keeps no exact file times: the times the patch carries will be rounded");
    if (fit.fits() && !Quiet()) std::printf("%s fits %s\n", file.c_str(), dir.c_str());
}

void PrintTestJson(const std::string& file, const ArcHeaderInfo& header,
                   const ArcScanReport& report, bool sound, const SignInfo& signature,
                   const std::string* dir, const Fit* fit) {
    std::printf("{\"file\": %s, \"type\": \"%s\", \"sound\": %s", JsonString(file).c_str(),
                header.isPatch ? "patch" : "archive", sound ? "true" : "false");
    if (!sound)
        std::printf(", \"damage\": {\"offset\": %llu, \"detail\": %s}",
                    static_cast<unsigned long long>(report.offset),
                    JsonString(report.detail).c_str());
    std::printf(", \"entries\": %llu, \"bytes\": %llu",
                static_cast<unsigned long long>(report.entries),
                static_cast<unsigned long long>(report.dataBytes));
    PrintSignatureJson(signature, true);
    if (fit != nullptr) {
        std::printf(", \"install\": {\"directory\": %s, \"reference\": %s, \"found\": %s",
                    JsonString(*dir).c_str(), JsonString(header.refPath).c_str(),
                    fit->referenceFound ? "true" : "false");
        if (fit->referenceFound) std::printf(", \"crc\": \"%s\"", Hex32(fit->crc).c_str());
        if (fit->version != 0)
            std::printf(", \"acceptedVersion\": %d", fit->version);
        else
            std::printf(", \"acceptedVersion\": null");
        std::printf(", \"replaced\": %zu, \"new\": %zu, \"blocked\": [", fit->replaced,
                    fit->files - fit->replaced);
        for (std::size_t i = 0; i < fit->blocked.size(); ++i)
            std::printf("%s%s", i == 0 ? "" : ", ", JsonString(fit->blocked[i]).c_str());
        std::printf("]");
        // Only a patch with delta entries has this, so others print as they always did.
        if (fit->rebuilt > 0)
            std::printf(", \"rebuilt\": %llu", static_cast<unsigned long long>(fit->rebuilt));
        if (fit->trustFile)
            std::printf(", \"trusted\": %s", fit->trusted ? "true" : "false");
        if (!fit->trustProblem.empty())
            std::printf(", \"trustProblem\": %s", JsonString(fit->trustProblem).c_str());
        std::printf(", \"fits\": %s}", fit->fits() ? "true" : "false");
    }
    std::printf("}\n");
}

}  // namespace

int List(const ListOptions& opt) {
    arc::Archive archive;
    ArcHeaderInfo header;
    if (!OpenForReading(archive, opt.file, &header)) return kExitFailed;
    std::vector<Entry> entries;
    ArcScanReport report;
    TreeRecords tree;
    const bool sound = ScanEntries(archive, ARC_SCAN_CHECK, nullptr, &entries, &report, nullptr,
                                   CollectTreeRecords(&tree));
    const std::string label = opt.file == "-" ? "standard input" : opt.file;
    // Who signed it, as the record says; test and verify check the signature.
    const SignInfo signature = SignCheckFile(ReadablePath(opt.file).c_str(), nullptr, true);
    if (opt.json)
        PrintJson(label, header, entries, report, sound ? nullptr : &report, signature, tree);
    else
        PrintText(label, header, entries, report, signature, tree);
    if (!sound) return Fail(opt.file, DescribeProblem(report));
    return kExitOk;
}

int Test(const TestOptions& opt) {
    arc::Archive archive;
    ArcHeaderInfo header;
    if (!OpenForReading(archive, opt.file, &header)) return kExitFailed;
    std::vector<Entry> entries;
    ArcScanReport report;
    Progress progress("testing", FileSize(opt.file), 0);
    const bool sound = ScanEntries(archive, ARC_SCAN_EXPAND, nullptr, &entries, &report, &progress);
    const std::string label = opt.file == "-" ? "standard input" : opt.file;
    if (!opt.install.empty() && !header.isPatch)
        return Fail(opt.file, "not a patch; --install needs one");
    // A signature that is there must verify with the key it names.
    const SignInfo signature =
        sound ? SignCheckFile(ReadablePath(opt.file).c_str(), nullptr, false) : SignInfo{};
    if (signature.status == SIGN_INVALID || signature.status == SIGN_UNREADABLE) {
        if (opt.json) PrintTestJson(label, header, report, true, signature, nullptr, nullptr);
        return Fail(opt.file, "signature does not verify: " + signature.why);
    }
    const auto saySigned = [&] {
        if (signature.status == SIGN_VALID && !opt.json && !Quiet())
            std::printf("signed by key ID %s: the signature verifies (mendpack verify --key says "
                        "whether it is the vendor's)\n",
                        SignKeyIdText(signature.signer.id).c_str());
    };
    if (!sound || opt.install.empty()) {
        if (opt.json) PrintTestJson(label, header, report, sound, signature, nullptr, nullptr);
        if (!sound) return Fail(opt.file, DescribeProblem(report));
        if (!opt.json && !Quiet())
            std::printf("%s: sound %s, %zu %s, %llu bytes\n", label.c_str(),
                        header.isPatch ? "patch" : "archive", entries.size(),
                        entries.size() == 1 ? "entry" : "entries",
                        static_cast<unsigned long long>(report.dataBytes));
        if (!opt.json && !Quiet() && report.unrebuiltEntries > 0)
            std::printf("%llu delta %s: blocks checked, not rebuilt (--install DIR rebuilds them "
                        "from the installation)\n",
                        static_cast<unsigned long long>(report.unrebuiltEntries),
                        report.unrebuiltEntries == 1 ? "entry" : "entries");
        saySigned();
        return kExitOk;
    }
    if (!opt.json && !Quiet())
        std::printf("%s: sound patch, %zu %s, %llu bytes\n", label.c_str(), entries.size(),
                    entries.size() == 1 ? "entry" : "entries",
                    static_cast<unsigned long long>(report.dataBytes));
    saySigned();

    // Judged before entering the installation, where `file` may not be reachable by its name.
    Fit trust;
    CheckTrust(opt.install, ReadablePath(opt.file), &trust);
    ScopedChdir into;
    if (!into.Enter(opt.install)) return Fail(opt.install, std::strerror(errno));
    Fit fit = CheckFit(archive, header, report.deltaEntries > 0);
    fit.trustFile = trust.trustFile;
    fit.trusted = trust.trusted;
    fit.trustProblem = trust.trustProblem;
    if (opt.json)
        PrintTestJson(label, header, report, sound, signature, &opt.install, &fit);
    else
        PrintFit(label, opt.install, header, fit);
    return fit.fits() ? kExitOk : kExitFailed;
}

}  // namespace mendpack
