// Running the built mendkit in temporary installations, and comparing what it left there.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support.h"

namespace harness {

using mktest::Bytes;
using mktest::Limits;
using mktest::RunResult;

// The times the installations' old files and a patch's source files carry.
inline constexpr std::int64_t kOldTime = 946684800 + 86400 * 40;  // 2000-02-10
inline constexpr std::int64_t kSourceTime = 1078099200;           // 2004-03-01

// Runs `mendkit patch` in `dir` and waits for it.
RunResult RunMendkit(const std::string& dir, const std::string& patch, const Limits& limits = {});

// Starts `mendkit patch` in `dir` with its output discarded; returns its process id.
pid_t StartMendkit(const std::string& dir, const std::string& patch);

// What a directory holds, one level deep: per name its kind, bytes (or link target), mode and
// last-write time.
struct Node {
    char kind = '?';  // 'f' file, 'd' directory, 'l' symbolic link, 'o' any other kind
    Bytes content;
    mode_t mode = 0;
    std::int64_t mtimeNs = 0;
    bool operator==(const Node&) const = default;
};
using Snapshot = std::map<std::string, Node>;
Snapshot Snap(const std::string& dir);
// The same for every level below `dir`: names are paths ("bin/tool").
Snapshot SnapTree(const std::string& dir);
// Names that look like mendkit's temporary files.
std::vector<std::string> Leftovers(const std::string& dir);

void PrintTo(const Node& node, std::ostream* os);

// True when this test binary, and so the mendkit beside it, carries AddressSanitizer, whose
// shadow memory does not fit under an address-space limit.
bool UnderAddressSanitizer();

// The kinds of the steps a stepped mendkit logged to `file` (MENDKIT_TEST_STEPS), in order.
std::vector<std::string> StepKinds(const std::string& file);

}  // namespace harness
