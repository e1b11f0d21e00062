// A private temporary directory for one fuzzing or replay process, and small file helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// Created on first use under $TMPDIR (or /tmp), removed with everything in it at exit.
class Workspace {
public:
    static Workspace& Get();
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;
    ~Workspace();

    // `name` inside the workspace, as a host path.
    std::string Path(std::string_view name) const;
    // Makes `name` an empty directory inside the workspace and returns its host path.
    std::string EmptyDir(std::string_view name) const;

private:
    Workspace();
    std::string root_;
};

// The host path in the library's form: every slash a backslash.
std::string Os2Name(std::string_view hostPath);

bool WriteFile(const std::string& path, const std::uint8_t* data, std::size_t size);
std::vector<std::uint8_t> ReadFile(const std::string& path);
// Names in `dir`, "." and ".." left out.
std::vector<std::string> ListDir(const std::string& dir);

// Stops the process in a way every fuzzing engine reports, with a word on what broke.
[[noreturn]] void Broken(const char* what);

}  // namespace fuzz
