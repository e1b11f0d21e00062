// Fuzz target: a journal planted in an installation never changes anything outside it.
//
// The input describes a journal:
//   byte 0      bit 0: the rest is the journal's bytes as they stand (1), or records (0)
//   records     each: one byte that picks the kind (value % 12 from the kinds the commit and
//               the stage mark use, among them two it does not know), two bytes of payload
//               length (little-endian, at most 1024), then the payload; each is written with
//               its check, so that the reader takes it
// The installation holds a file, a folder with a file, a link to a folder inside, and links
// that lead out: to the folder beside it and to a file there. The journal goes into the
// installation (or, with bit 1 of byte 0, the stage mark does), recovery runs in it, and the
// folder outside must be exactly as it was: the same names, bytes, modes and times.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "archive/commit.h"
#include "platform/journal.h"
#include "fuzz/workspace.h"

namespace {

constexpr std::size_t kMaxPayload = 1024;
constexpr std::uint16_t kKinds[] = {0x0101, 0x0102, 0x0103, 0x0104, 0x0105, 0x0106,
                                    0x0201, 0x0202, 0x0301, 0x0000, 0x7FFF, 0x0107};

namespace fs = std::filesystem;

void Write(const std::string& path, std::string_view text, mode_t mode) {
    fuzz::WriteFile(path, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    ::chmod(path.c_str(), mode);
    const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Everything below `dir` as it stands: each path's type, mode, times and bytes.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
    std::map<std::string, std::string> seen;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        struct stat st{};
        const std::string path = it->path().string();
        if (::lstat(path.c_str(), &st) != 0) continue;
        std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                           std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_ino);
        if (S_ISREG(st.st_mode)) {
            const std::vector<std::uint8_t> bytes = fuzz::ReadFile(path);
            what.append(bytes.begin(), bytes.end());
        }
        seen[path] = what;
    }
    // The folder's own entry too: a removal or a mode set on it would show here.
    struct stat top{};
    if (::lstat(dir.c_str(), &top) == 0)
        seen[dir] = std::to_string(top.st_mode) + " " + std::to_string(top.st_mtim.tv_sec);
    return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    fuzz::Workspace& ws = fuzz::Workspace::Get();
    const std::string inst = ws.EmptyDir("inst");
    const std::string outside = ws.EmptyDir("outside");
    Write(inst + "/a", "installed a", 0644);
    fs::create_directory(inst + "/sub");
    Write(inst + "/sub/b", "installed b", 0640);
    ::symlink("sub", (inst + "/inlink").c_str());
    ::symlink("../outside", (inst + "/lnk").c_str());
    ::symlink("../outside/victim", (inst + "/evil").c_str());
    fs::create_directory(outside + "/d");
    Write(outside + "/victim", "outside victim", 0600);
    Write(outside + "/d/x", "outside x", 0644);
    const std::map<std::string, std::string> before = Snapshot(outside);

    std::vector<std::uint8_t> journal;
    if ((data[0] & 1) != 0) {
        journal.assign(data + 1, data + size);
    } else {
        const std::string_view magic = "MKJRNL1\n";
        journal.assign(magic.begin(), magic.end());
        std::size_t at = 1;
        while (size - at >= 3) {
            platform::JournalRecord record;
            record.kind = kKinds[data[at] % (sizeof kKinds / sizeof kKinds[0])];
            const std::size_t length = std::min<std::size_t>(
                {static_cast<std::size_t>(data[at + 1] | data[at + 2] << 8), kMaxPayload, size - at - 3});
            record.payload.assign(data + at + 3, data + at + 3 + length);
            platform::EncodeJournalRecord(record, journal);
            at += 3 + length;
        }
    }
    const char* name = (data[0] & 2) != 0 ? "/.mendkit-stage" : "/.mendkit-journal";
    fuzz::WriteFile(inst + name, journal.data(), journal.size());

    const std::string here = fs::current_path().string();
    if (::chdir(inst.c_str()) != 0) fuzz::Broken("cannot enter the installation");
    arc::Failure failed;
    arc::RecoverDirectory(".", &failed);
    if (::chdir(here.c_str()) != 0) fuzz::Broken("cannot leave the installation");

    if (Snapshot(outside) != before) fuzz::Broken("recovery changed a file outside the installation");
    return 0;
}
