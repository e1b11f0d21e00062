// The mendpack subcommands. Each returns the exit status and reports its own errors.
#pragma once

#include <string>
#include <vector>

namespace mendpack {

struct CreateOptions {
    std::string output;
    std::vector<std::string> references;  // empty for a plain archive
    std::vector<std::string> files;
    std::vector<std::string> lists;  // files of names to store, one a line ("-": standard input)
    bool baseNames = false;          // store every file under its base name
    unsigned threads = 0;    // 0: one per processor but one, at most 32
    int level = 0;           // -1 to -19: the zstd level of the blocks; 0: the library's
    bool dictionary = true;  // train one for these files, when it pays
    std::string signKey;     // --sign: the secret key to sign the output with
    std::string passwordFile;  // --password-file: the password of an encrypted signKey
    bool delta = false;      // patch: files rebuilt from those of their names here
    bool deltaStreams = false;  // delta entries carry one delta stream each
    bool tree = false;       // -R: folders stored as trees, every file under its path
    bool outsideLinks = false;  // links may lead outside the installation
    bool exactCase = false;     // a tree patch whose names match exactly
};
int CreatePatch(const CreateOptions& options);
int CreateArchive(const CreateOptions& options);

// diff: a patch of what changed from the release in `oldDir` to the one in `newDir`. The
// first reference is a name inside `oldDir`; `create.files` is not used.
struct DiffOptions {
    CreateOptions create;
    std::string oldDir;
    std::string newDir;
    // The kind of patch asked for; without either, a tree patch when the releases have
    // folders or links or a flat patch cannot carry the change, a flat one otherwise.
    bool tree = false;
    bool flat = false;
    bool blocks = false;  // --delta-blocks: delta entries as blocks, not streams
};
int Diff(const DiffOptions& options);

struct ListOptions {
    std::string file;
    bool json = false;
};
int List(const ListOptions& options);

struct TestOptions {
    std::string file;
    bool json = false;
    std::string install;  // empty: only the archive itself is checked
};
int Test(const TestOptions& options);

struct ExtractOptions {
    std::string archive;
    std::string directory = ".";
    std::vector<std::string> names;
};
int Extract(const ExtractOptions& options);

struct UndoOptions {
    std::string patch;
    std::string output;
    std::string signKey;
    std::string passwordFile;
    bool outsideLinks = false;  // links the undo restores may lead outside the installation
    int level = 0;              // as CreateOptions' level
};
int Undo(const UndoOptions& options);

struct KeygenOptions {
    std::string name;  // writes NAME.key and NAME.pub
    bool force = false;
};
int Keygen(const KeygenOptions& options);

struct VerifyOptions {
    std::string file;
    std::string key;     // public key file: one key or several
    std::string detach;  // when given: the signed bytes there, the signature in DETACH.minisig
};
int Verify(const VerifyOptions& options);

// sign: a finished patch or archive signed in place, or its signed copy written to `output`.
struct SignOptions {
    std::string file;
    std::string key;           // the secret key
    std::string passwordFile;  // the password of an encrypted key
    std::string output;        // empty: `file` itself, replaced when signed
    bool force = false;        // replace a signature that is there
};
int SignFile(const SignOptions& options);

struct RecoverOptions {
    std::string directory;
};
int Recover(const RecoverOptions& options);

}  // namespace mendpack
