// A knob of the delta entry writer for tests and seed corpora.
#pragma once

namespace arc {

// While on, ArcAddDeltaFile writes every block the codec encodes as a delta block and every
// file as a delta entry, whatever the sizes: files whose deltas are no smaller still show the
// delta path. Off by default.
void ForceDeltaBlocks(bool on);

}  // namespace arc

namespace arc {
// Writes one entry read from `source` and stored as `name`: rebuilt from `baseFile` (stored as
// `baseName`) when that pays, whole without a base file; a tree entry with `tree`.
int AddEntry(const char* source, const char* name, const char* baseFile, const char* baseName,
             unsigned threads, int* delta, bool tree);
}  // namespace arc
