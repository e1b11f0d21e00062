// list and test: reading a patch or archive whole without extracting it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "common.h"
#include "progress.h"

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
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02X", c);
            out += esc;
        } else {
            out += ch;
        }
    }
    return out;
}

void PrintText(const std::string& file, const ArcHeaderInfo& header,
               const std::vector<Entry>& entries) {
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
        std::printf("%10llu %10llu  %-10s %-8s  %-4s  %s\n",
                    static_cast<unsigned long long>(e.dataLength),
                    static_cast<unsigned long long>(e.storedLength),
                    date.empty() ? "-" : date.c_str(), time.empty() ? "-" : time.c_str(),
                    AttributeLetters(e.status).c_str(), Printable(e.name).c_str());
        size += e.dataLength;
        stored += e.storedLength;
    }
    std::printf("%zu %s, %llu bytes, %llu stored\n", entries.size(),
                entries.size() == 1 ? "entry" : "entries", static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(stored));
}

void PrintJson(const std::string& file, const ArcHeaderInfo& header,
               const std::vector<Entry>& entries, const ArcScanReport* damage) {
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
            "\"attributes\": \"%s\", \"attributeBits\": %u, \"offset\": %llu}",
            i == 0 ? "" : ",", JsonString(e.name).c_str(),
            static_cast<unsigned long long>(e.dataLength),
            static_cast<unsigned long long>(e.storedLength),
            date.empty() ? "null" : JsonString(date).c_str(),
            time.empty() ? "null" : JsonString(time).c_str(), AttributeLetters(e.status).c_str(),
            AttributeBits(e.status), static_cast<unsigned long long>(e.offset));
    }
    std::printf("%s]", entries.empty() ? "" : "\n");
    if (damage != nullptr)
        std::printf(", \"sound\": false, \"damage\": {\"offset\": %llu, \"detail\": %s}",
                    static_cast<unsigned long long>(damage->offset),
                    JsonString(damage->detail).c_str());
    else
        std::printf(", \"sound\": true");
    std::printf("}\n");
}

// Whether the reference file, seen from the current directory, is of an accepted version.
bool CheckReference(const std::string& file, const std::string& dir, const ArcHeaderInfo& header) {
    const std::string ref = Printable(header.refPath);
    std::uint32_t crc = 0;
    if (CrcFile(header.refPath, &crc) != 1) {
        Fail(file, "reference " + ref + " is missing in " + dir);
        return false;
    }
    for (int slot = 0; slot < 3; ++slot) {
        if (header.refCrc[slot] == crc) {
            std::printf("reference %s: CRC-32 %s is accepted version %d\n", ref.c_str(),
                        Hex32(crc).c_str(), slot + 1);
            return true;
        }
    }
    Fail(file, "reference " + ref + " in " + dir + " has CRC-32 " + Hex32(crc) +
                   ", none of the accepted versions");
    return false;
}

// Whether every entry can be written in the current directory: names acceptable, nothing but
// regular files or symbolic links (which are replaced) at them, and the directory writable.
bool CheckWritable(const std::string& file, const std::string& dir) {
    std::vector<Entry> entries;
    ArcScanReport report;
    if (!ScanEntries(ARC_SCAN_CHECK, ".\\", &entries, &report, nullptr)) {
        Fail(file, DescribeProblem(report) + " in " + dir);
        return false;
    }
    bool ok = true;
    std::size_t replaced = 0;
    for (const Entry& e : entries) {
        struct stat st {};
        if (::lstat(ToHostName(e.outputName).c_str(), &st) != 0) continue;
        if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
            ++replaced;
            continue;
        }
        Fail(file,
             "cannot write " + Printable(e.outputName) + " in " + dir + ": not a regular file");
        ok = false;
    }
    if (::access(".", W_OK) != 0) {
        Fail(dir, std::string("cannot write here: ") + std::strerror(errno));
        ok = false;
    }
    if (ok)
        std::printf("%zu %s can be written in %s (%zu replaced, %zu new)\n", entries.size(),
                    entries.size() == 1 ? "file" : "files", dir.c_str(), replaced,
                    entries.size() - replaced);
    return ok;
}

}  // namespace

int List(const ListOptions& opt) {
    ArcHeaderInfo header;
    if (!OpenForReading(opt.file, &header)) return kExitFailed;
    ArchiveGuard guard;
    std::vector<Entry> entries;
    ArcScanReport report;
    const bool sound = ScanEntries(ARC_SCAN_CHECK, nullptr, &entries, &report, nullptr);
    if (opt.json)
        PrintJson(opt.file, header, entries, sound ? nullptr : &report);
    else
        PrintText(opt.file, header, entries);
    if (!sound) return Fail(opt.file, DescribeProblem(report));
    return kExitOk;
}

int Test(const TestOptions& opt) {
    ArcHeaderInfo header;
    if (!OpenForReading(opt.file, &header)) return kExitFailed;
    ArchiveGuard guard;
    std::vector<Entry> entries;
    ArcScanReport report;
    Progress progress("testing", FileSize(opt.file), 0);
    if (!ScanEntries(ARC_SCAN_EXPAND, nullptr, &entries, &report, &progress))
        return Fail(opt.file, DescribeProblem(report));
    std::printf("%s: sound %s, %zu %s, %llu bytes\n", opt.file.c_str(),
                header.isPatch ? "patch" : "archive", entries.size(),
                entries.size() == 1 ? "entry" : "entries",
                static_cast<unsigned long long>(report.dataBytes));
    if (opt.install.empty()) return kExitOk;
    if (!header.isPatch) return Fail(opt.file, "not a patch; --install needs one");

    ScopedChdir into;
    if (!into.Enter(opt.install)) return Fail(opt.install, std::strerror(errno));
    const bool fits = CheckReference(opt.file, opt.install, header);
    const bool writable = CheckWritable(opt.file, opt.install);
    if (!fits || !writable) return kExitFailed;
    std::printf("%s fits %s\n", opt.file.c_str(), opt.install.c_str());
    return kExitOk;
}

}  // namespace mendpack
