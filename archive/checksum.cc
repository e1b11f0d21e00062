#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "compress/crc32.h"
#include "archive/mendarc.h"
#include "archive/names.h"
#include "platform/os2.h"
#include "archive/record.h"

namespace {

// Reads of 128 KiB leave each piece in the processor's cache for the CRC that follows; with a
// 1 GiB file warm in the page cache this ran about 8% faster than 1 MiB reads and than larger
// ones (bench/crcbench). Mapping the file was a little faster again but would turn a file
// shortened while it is read into a fault, so reading stays.
constexpr std::size_t kReadBlock = 128 << 10;

}  // namespace

std::uint32_t CrcBuffer(const void* data, std::uint32_t count) {
    return count == 0 ? 0 : crc32::Of(data, count);
}

std::int32_t SumBytes(const void* data, std::uint32_t count) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::uint32_t sum = 0;
    for (std::uint32_t i = 0; i < count; ++i) sum += p[i];
    return static_cast<std::int32_t>(~(sum & 0xFFu));
}

int CrcFile(const char* name, std::uint32_t* crc) {
    if (name == nullptr || name[0] == '\0' || crc == nullptr) return 0;
    // Not blocking in the open: a FIFO would wait there for a writer.
    // A name below the current folder is reached without leaving it: a link on the way (or
    // the file itself a link) that leads out is no reference file.
    platform::Root here;
    std::string rel;
    const bool inside = here.Open(".");
    const std::string host = arc::NameFinder().Find(name, inside ? &here : nullptr);
    const common::UniqueFd file(
        inside && here.Below(host, &rel) && !rel.empty()
            ? platform::OpenFileBeneath(here.fd(), rel)
            : ::open(host.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) return 0;
    struct stat st{};
    // Only a regular file has a content of its own: a directory, a FIFO or a device (one that
    // never ends, or blocks) is no reference file.
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kReadBlock);
    std::uint32_t running = 0xFFFFFFFFu;
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer.get(), kReadBlock);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return 0;  // a read error is no end of the file: its CRC is unknown
        if (n == 0) break;
        running = crc32::Update(running, buffer.get(), static_cast<std::size_t>(n));
    }
    *crc = ~running;
    return 1;
}
