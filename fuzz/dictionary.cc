/*
 * Trains a dictionary from generated text on the first call and hands out that same vector on
 * every later one.
 */
#include "fuzz/dictionary.h"

#include <cstddef>
#include <string>

#include "compress/pak.h"
#include "fuzz/workspace.h"

namespace fuzz {

const std::vector<std::uint8_t>& BlockDictionary() {
    static const std::vector<std::uint8_t> dictionary = [] {
        // Files that share most of their lines, as a patch's files do.
        std::vector<std::uint8_t> samples;
        std::vector<std::size_t> sizes;
        std::uint32_t x = 7;
        for (int i = 0; i < 200; ++i) {
            std::string text;
            for (int line = 0; line < 24; ++line) {
                x = x * 1103515245u + 12345u;
                text += "line " + std::to_string((x >> 16) % 40) + ": the same words again\n";
            }
            samples.insert(samples.end(), text.begin(), text.end());
            // The samples lie end to end without separators, so only these lengths mark their
            // borders.
            sizes.push_back(text.size());
        }
        std::vector<std::uint8_t> d(16 * 1024);
        std::size_t size = 0;
        if (PakTrainDictionary(samples.data(), sizes.data(), sizes.size(), 9, d.data(), d.size(),
                               &size) != PAK_OK)
            Broken("no dictionary for the block target");
        // Drops the unused zero bytes behind what training wrote.
        d.resize(size);
        return d;
    }();
    return dictionary;
}

}  // namespace fuzz
