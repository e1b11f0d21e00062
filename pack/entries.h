// Writing the entries of a patch or archive: what patch, archive and diff share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pack/commands.h"
#include "pack/common.h"
#include "pack/signing.h"
#include "pack/write_job.h"

namespace mendpack {

struct Input {
    std::string host;    // the file, as given
    std::string stored;  // its stored name
    std::uint64_t size = 0;
    // A delta entry: the file holding the base's content now (host path) and the base's name
    // in the installation. Empty: the file is carried whole.
    std::string baseFile;
    std::string baseName;
    // A tree entry, stored under its path with its mode and time; a folder record with
    // `folder`.
    bool tree = false;
    bool folder = false;
    bool remove = false;  // a tree patch's removal of the file at `stored`
    // With `remove`: the old name of a rename in case only, which stands among the entries where
    // it is listed, ahead of the entry of its new name.
    bool rename = false;
    bool link = false;    // a tree entry of the symbolic link `host`, to `linkTarget`
    std::string linkTarget;
    // With `folder`: the record of the installation's own folder, `host` the folder whose mode
    // and time it carries (`stored` empty).
    bool top = false;
};

// Reads the symbolic link `host` into `in` (a tree entry stored as in->stored). False, with
// the error printed, when it cannot be read or mendkit would refuse its target.
bool ReadLink(const std::string& host, Input* in);
// False, with the error printed, when a link of `inputs` leaves the installation (an absolute
// target, or one with more ".." than folders above it) and `allow` is not set.
bool CheckLinks(const std::vector<Input>& inputs, bool allow);

// Checks every input (the operands and the names --files-from gives) before anything is
// written: readable regular files, names that can be stored and that mendkit takes, no two
// that unpack onto the same name (compared as the system compares names). Warns about names
// that carry the folders they were made in.
bool CheckInputs(const CreateOptions& opt, std::vector<Input>* inputs);
// The same for the files `files`.
bool CheckFiles(const CreateOptions& opt, const std::vector<std::string>& files,
                std::vector<Input>* inputs);

// False, with the error printed, for an output name the library cannot take.
bool CheckOutput(const std::string& output);

// Writes the output of `opt` with the write job, created by `create`: the dictionary (when one
// pays and `opt.dictionary` allows) and every input, signed when `signer` holds a key. The exit
// status.
int WriteInputs(const CreateOptions& opt, const std::vector<Input>& inputs, const Signer& signer,
                const CreateStep& create);

}  // namespace mendpack
