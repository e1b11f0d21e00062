// What the check before applying costs: ArcScan alone against a whole mendkit run, on a large
// patch built from seeded data.
//
//   scan_cost [MEGABYTES]     (default 200; half incompressible, half text-like)
//
// Builds the patch in a temporary directory, then times, each as the best of several warm
// runs: ArcScan in ARC_SCAN_CHECK mode (what mendkit runs before writing anything); the same
// unpacking mendkit does with no check in front (stage, extract, commit); and the mendkit
// program itself. The check's share is scan / mendkit.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "archive/mendarc.h"
#include "bench/seeded.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::WriteSeeded;

double BestMs(int runs, const std::function<bool()>& job) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        if (!job()) {
            std::fprintf(stderr, "scan_cost: a run failed\n");
            std::exit(1);
        }
        best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return best;
}

int Quiet(const char*) { return 0; }

}  // namespace

int main(int argc, char** argv) {
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
    const fs::path root = fs::temp_directory_path() / ("mendkit-scan-cost-" + std::to_string(::getpid()));
    const fs::path install = root / "install";
    fs::create_directories(install);
    const std::string patch = (root / "patch").string();

    // 4 MiB files, alternately incompressible and text-like.
    const std::size_t fileSize = 4u << 20;
    const std::size_t count = std::max<std::size_t>(1, (megabytes << 20) / fileSize);
    fs::current_path(install);
    WriteSeeded("REF.DAT", 1000, 1, true);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) {
        // Appended rather than "F" + to_string(i): g++ 12 warns falsely (-Wrestrict) on that.
        names.push_back(std::string("F").append(std::to_string(i)).append(".BIN"));
        WriteSeeded(names.back(), fileSize, 100 + i, i % 2 == 1);
    }
    auto start = Clock::now();
    if (ArcOpenPatch(patch.c_str(), ARC_CREATE, "REF.DAT", nullptr, nullptr) != PATCH_OK) return 1;
    for (const std::string& n : names)
        if (ArcAddFile(n.c_str()) != 1) return 1;
    if (ArcClose() != 1) return 1;
    const double buildMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const auto patchBytes = fs::file_size(patch);
    std::printf("patch: %zu files, %.1f MiB of data, %.1f MiB on disk (built in %.0f ms)\n", count,
                static_cast<double>(count * fileSize) / (1 << 20), static_cast<double>(patchBytes) / (1 << 20), buildMs);

    const int runs = 3;
    const double scanMs = BestMs(runs, [&] {
        if (ArcOpenPatch(patch.c_str(), ARC_APPLY, nullptr, nullptr, nullptr) != PATCH_OK) return false;
        ArcScanReport report;
        const bool sound = ArcScan(ARC_SCAN_CHECK, ".\\", nullptr, nullptr, &report) == 1;
        ArcClose();
        return sound && report.entries == count;
    });
    const double unpackMs = BestMs(runs, [&] {
        if (ArcOpenPatch(patch.c_str(), ARC_APPLY, nullptr, nullptr, nullptr) != PATCH_OK) return false;
        ArcBeginStage();
        while (ArcExtractEntry(nullptr, ".\\", Quiet) == 1) {
        }
        const bool ok = ArcExtractResult() == ARC_NO_ENTRY && ArcCommitStage(nullptr) == 1;
        ArcClose();
        return ok;
    });
    const std::string command = std::string("'") + MENDKIT_PROGRAM + "' '" + patch + "' >/dev/null";
    const double mendkitMs = BestMs(runs, [&] { return std::system(command.c_str()) == 0; });

    std::printf("ArcScan (check) alone        %8.1f ms  %6.0f MiB/s of patch\n", scanMs,
                static_cast<double>(patchBytes) / (1 << 20) / (scanMs / 1000));
    std::printf("unpack without the check     %8.1f ms\n", unpackMs);
    std::printf("mendkit (check + unpack)     %8.1f ms\n", mendkitMs);
    std::printf("the check is %.1f%% of a mendkit run (%.1f%% on top of unpacking alone)\n",
                100 * scanMs / mendkitMs, 100 * scanMs / unpackMs);

    fs::current_path(fs::temp_directory_path());
    fs::remove_all(root);
    return 0;
}
