// The delta entry writer's pieces that other files share, and a knob of it for tests and seed
// corpora.
#pragma once

#include <span>

#include "archive/current.h"
#include "archive/mendarc.h"

namespace arc {

// While on, ArcAddDeltaFile writes every block the codec encodes as a delta block and every
// file as a delta entry, whatever the sizes: files whose deltas are no smaller still show the
// delta path. Off by default.
void ForceDeltaBlocks(bool on);

// Writes one entry read from `source` and stored as `name` into `cur`: rebuilt from `baseFile`
// (stored as `baseName`) when that pays, whole without a base file; a tree entry with `tree`.
int AddEntry(CurrentArchive& cur, const char* source, const char* name, const char* baseFile,
             const char* baseName, unsigned threads, int* delta, bool tree);
// Writes the entries of `files` in order, the same bytes as AddEntry for each, several
// encoded at once (ArcAddDeltaFiles).
int AddEntries(CurrentArchive& cur, std::span<const ArcDeltaFile> files, unsigned threads,
               int* deltas, ArcAddFn onFile, void* context);

}  // namespace arc
