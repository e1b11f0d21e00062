// What signing and checking a large patch cost, next to reading it once.
//
//   sign_cost [MEGABYTES | FILE]     (default 256 MiB of seeded data, half incompressible)
//
// With a FILE (a patch or archive, e.g. one made of the bench's big corpus) it is used as it
// is; otherwise a patch is built in a temporary directory. Then, each the median of seven warm
// runs, in alternation: `cat FILE > /dev/null`; SignAppend on a copy (what --sign adds to
// writing a patch: hashing it once and appending the record); SignCheckFile with a key (what
// test and verify do); and SignTrustPatch, mendkit's trust step (the patch copied once into a
// private file while it is hashed, then checked).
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
#include "sign/mendsign.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::WriteSeeded;

struct Job {
    const char* name;
    std::function<void()> before;  // untimed
    std::function<bool()> run;
    std::vector<double> ms = {};
};

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path root = fs::temp_directory_path() / ("mendkit-sign-cost-" + std::to_string(::getpid()));
    fs::create_directories(root);
    std::string patch = (root / "patch").string();
    const std::string arg = argc > 1 ? argv[1] : "256";
    const bool given = fs::is_regular_file(arg);
    if (given) {
        fs::copy_file(arg, patch);
    } else {
        const std::size_t megabytes = std::strtoul(arg.c_str(), nullptr, 10);
        const fs::path src = root / "src";
        fs::create_directories(src);
        fs::current_path(src);
        WriteSeeded("REF.DAT", 1000, 1, true);
        const std::size_t fileSize = 4u << 20;
        const std::size_t count = std::max<std::size_t>(1, (megabytes << 20) / fileSize);
        if (ArcOpenPatch(patch.c_str(), ARC_CREATE, "REF.DAT", nullptr, nullptr) != PATCH_OK) return 1;
        for (std::size_t i = 0; i < count; ++i) {
            const std::string name = std::string("F").append(std::to_string(i)).append(".BIN");
            WriteSeeded(name, fileSize, 100 + i, i % 2 == 1);
            if (ArcAddFile(name.c_str()) != 1) return 1;
        }
        if (ArcClose() != 1) return 1;
    }
    const auto bytes = fs::file_size(patch);
    std::printf("file: %.1f MiB%s\n", static_cast<double>(bytes) / (1 << 20),
                given ? " (given)" : " (seeded patch)");

    SignSecretKey key;
    if (!SignGenerateKey(&key)) return 1;
    const std::vector<SignPublicKey> keys = {key.Public()};
    const std::string copy = (root / "copy").string(), signedPatch = (root / "signed").string();
    fs::copy_file(patch, signedPatch);
    std::string why;
    if (!SignAppend(signedPatch.c_str(), key, "timestamp:0\tfile:patch\thashed", &why)) return 1;
    const fs::path install = root / "install";
    fs::create_directories(install);
    {
        std::ofstream(install / "mendkit.trust") << SignPublicKeyText(key.Public());
    }
    const std::string trustFile = (install / "mendkit.trust").string();

    std::vector<Job> jobs;
    jobs.push_back({"cat FILE > /dev/null", {}, [&] {
                        return std::system(("cat '" + signedPatch + "' > /dev/null").c_str()) == 0;
                    }});
    jobs.push_back({"sign (SignAppend)", [&] {
                        fs::remove(copy);
                        fs::copy_file(patch, copy);
                    },
                    [&] { return SignAppend(copy.c_str(), key, "timestamp:0\tfile:patch\thashed", &why); }});
    jobs.push_back({"check (SignCheckFile)", {}, [&] {
                        return SignCheckFile(signedPatch.c_str(), &keys, false).status == SIGN_TRUSTED;
                    }});
    jobs.push_back({"trust step (copy + check)", {}, [&] {
                        SignPrivateCopy privateCopy;
                        return SignTrustPatch(signedPatch.c_str(), trustFile.c_str(), &privateCopy) ==
                               SIGN_TRUST_GRANTED;
                    }});
    for (int round = 0; round < 7; ++round) {
        for (Job& job : jobs) {
            if (job.before) job.before();
            ::sync();
            const auto start = Clock::now();
            if (!job.run()) {
                std::fprintf(stderr, "sign_cost: %s failed\n", job.name);
                return 1;
            }
            job.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
    }
    const double cat = Median(jobs[0].ms);
    std::printf("%-28s %10s %8s %8s\n", "job", "median ms", "/ cat", "MiB/s");
    for (const Job& job : jobs) {
        const double ms = Median(job.ms);
        std::printf("%-28s %10.1f %8.2f %8.0f\n", job.name, ms, ms / cat,
                    static_cast<double>(bytes) / (1 << 20) / (ms / 1000));
    }
    fs::current_path(fs::temp_directory_path());
    fs::remove_all(root);
    return 0;
}
