// make_patch PATCH REFERENCE FILE...: writes a patch for the installation whose reference file
// is REFERENCE, carrying the FILEs. Names are handed to the library in OS/2 form (backslashes).
#include <mendarc.h>

#include <cstdio>
#include <string>

namespace {

std::string Os2Name(std::string name) {
    for (char& c : name)
        if (c == '/') c = '\\';
    return name;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: make_patch PATCH REFERENCE FILE...\n");
        return 2;
    }
    const std::string patch = Os2Name(argv[1]);
    const std::string reference = Os2Name(argv[2]);
    // Create mode: the header names the reference and carries its CRC-32 as it is now.
    if (ArcOpenPatch(patch.c_str(), ARC_CREATE, reference.c_str(), nullptr, nullptr) != PATCH_OK) {
        std::fprintf(stderr, "make_patch: %s: cannot create the patch\n", argv[1]);
        return 1;
    }
    for (int i = 3; i < argc; ++i) {
        if (ArcAddFile(Os2Name(argv[i]).c_str()) != 1) {
            std::fprintf(stderr, "make_patch: %s: cannot add\n", argv[i]);
            ArcClose();
            return 1;
        }
    }
    if (ArcClose() != 1) {
        std::fprintf(stderr, "make_patch: %s: cannot write\n", argv[1]);
        return 1;
    }
    std::uint32_t crc = 0;
    CrcFile(reference.c_str(), &crc);
    std::printf("%s: %d files for %s (CRC-32 %08X)\n", argv[1], argc - 3, argv[2], crc);
    return 0;
}
