// The one current archive of the process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mendarc.h"
#include "output.h"
#include "record.h"

namespace arc {

// A finished entry waiting under its temporary name. Kept small, as a patch may stage many:
// both host paths follow from the output name and the temporary name's suffix.
struct StagedFile {
    std::string outputName;  // as the library spells it
    TempSuffix suffix;
};

struct CurrentArchive {
    FilePtr file;                       // none while no archive is open
    std::unique_ptr<char[]> buffer;     // the stream's buffer; outlives the stream
    std::uint16_t signature = 0;
    bool writing = false;
    bool recordsWritten = false;  // an archive being written holds a record
    bool hasDictionary = false;   // its dictionary record is written
    std::uint8_t header[PATCHHEADER_SIZE] = {};  // last read or written
    ArcExtractOutcome lastOutcome = ARC_NOT_OPEN;
    bool staging = false;
    std::vector<StagedFile> staged;
    std::string failedName;  // of the last ArcCommitStage that failed
};

// Removes every staged file and ends the stage.
void DiscardStaged();

CurrentArchive& Current();

}  // namespace arc
