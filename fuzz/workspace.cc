/*
 * Gives the process one scratch directory and the file helpers that work with it. The first call
 * of Get creates the directory, and the destructor of that static object removes it at normal
 * exit. Broken ends in abort, which runs no destructors, so the directory then stays on disk.
 */
#include "fuzz/workspace.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace fuzz {

Workspace::Workspace() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = (tmp != nullptr && tmp[0] != '\0') ? tmp : "/tmp";
    pattern += "/mendkit-fuzz-XXXXXX";
    // mkdtemp replaces the X characters in place, so pattern holds the real name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) Broken("cannot create a temporary directory");
    root_ = pattern;
}

Workspace::~Workspace() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

Workspace& Workspace::Get() {
    static Workspace workspace;
    return workspace;
}

std::string Workspace::Path(std::string_view name) const {
    std::string path = root_;
    path += '/';
    path += name;
    return path;
}

std::string Workspace::EmptyDir(std::string_view name) const {
    const std::string path = Path(name);
    std::error_code ec;
    // Files left by an earlier use of the same name go before the directory is made again.
    std::filesystem::remove_all(path, ec);
    std::filesystem::create_directory(path, ec);
    if (ec) Broken("cannot create a directory in the workspace");
    return path;
}

std::string Os2Name(std::string_view hostPath) {
    std::string name(hostPath);
    for (char& c : name)
        if (c == '/') c = '\\';
    return name;
}

bool WriteFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.close();
    // close flushes the last bytes and sets the fail bit if that goes wrong, as do a failed open
    // or write.
    return !out.fail();
}

std::vector<std::uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty vector, just as an empty file does.
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> ListDir(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string_view n = e->d_name;
            if (n != "." && n != "..") names.emplace_back(n);
        }
        ::closedir(d);
    }
    return names;
}

void Broken(const char* what) {
    std::fprintf(stderr, "fuzz target: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

}  // namespace fuzz
