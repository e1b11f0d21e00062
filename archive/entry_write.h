// Pieces of the entry writer (add.cc) that other ways of writing entries share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/current.h"

namespace arc {

// Writes one record of type `type` carrying `block`, a block made from `length` bytes.
bool WriteRecord(CurrentArchive& cur, std::uint16_t type, std::uint32_t length, const void* block,
                 std::uint8_t lastFlag);

// Writes the head of a tree patch (REC_TREE_HEAD with cur.treeFlags, then its empty flagged
// REC_DATA record); WriteRecord calls it ahead of the first tree record.
bool WriteTreeHead(CurrentArchive& cur);

// Builds the FILEINFORECORD of the file open as `fd` under the stored name `name` of `n`
// characters (at most NAME_MAX_STORED) into `info` (room for FILEINFO_MAX bytes); its length.
std::uint32_t BuildFileInfo(int fd, const char* name, std::size_t n, std::uint8_t* info);

}  // namespace arc
