// The one current archive of the process.
#pragma once

#include <cstdint>
#include <memory>

#include "mendarc.h"
#include "record.h"

namespace arc {

struct CurrentArchive {
    FilePtr file;                       // none while no archive is open
    std::unique_ptr<char[]> buffer;     // the stream's buffer; outlives the stream
    std::uint16_t signature = 0;
    bool writing = false;
    std::uint8_t header[PATCHHEADER_SIZE] = {};  // last read or written
    ArcExtractOutcome lastOutcome = ARC_NOT_OPEN;
};

CurrentArchive& Current();

}  // namespace arc
