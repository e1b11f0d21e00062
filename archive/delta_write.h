// A knob of the delta entry writer for tests and seed corpora.
#pragma once

namespace arc {

// While on, ArcAddDeltaFile writes every block the codec encodes as a delta block and every
// file as a delta entry, whatever the sizes: files whose deltas are no smaller still show the
// delta path. Off by default.
void ForceDeltaBlocks(bool on);

}  // namespace arc
