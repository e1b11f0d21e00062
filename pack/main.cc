// mendpack: builds, inspects, tests, extracts and undoes patches for mendkit.
#include <CLI/CLI.hpp>
#include <malloc.h>

#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "pack/commands.h"
#include "pack/common.h"
#include "pack/options.h"

#ifndef MENDKIT_VERSION
// Fallback for builds that pass no version. It has to stay a string literal: the --version text
// joins it to "mendpack " by literal concatenation, which gives "mendpack unknown" here.
#define MENDKIT_VERSION "unknown"
#endif

namespace {

// Turns the command line into one call of a command function and returns its exit code. The
// subcommands and their options are declared first, then the first word is checked, then the words
// are parsed into the option structs, and last the struct of the subcommand that was met goes to
// its function. Usage errors end here with kExitUsage; exceptions the commands throw pass through
// to main.
int Run(int argc, char** argv) {
    using namespace mendpack;
    CLI::App app{"mendpack - builds, inspects, tests, extracts and undoes patches for mendkit",
                 "mendpack"};
    // Exactly one subcommand must be given. The chain of parsed() tests at the end relies on this:
    // its last return runs without a test of its own.
    app.require_subcommand(1);
    app.set_version_flag("--version", "mendpack " MENDKIT_VERSION);

    // The parser keeps references to the fields of this struct and writes them during app.parse,
    // so it must live until then and must not be moved into an inner block. The same holds for the
    // option structs below. A field whose option is not given keeps its initial value.
    CreateOptions patchOpt;
    CLI::App* patch = app.add_subcommand("patch", "create a patch");
    AddOutputOption(patch, patchOpt.output, "patch file");
    AddReferenceOption(patch, patchOpt.references,
                       "reference file of an accepted version; the first is the name the patch "
                       "stores, up to three");
    AddInputOptions(patch, patchOpt);
    AddOutsideLinksOption(patch, patchOpt.outsideLinks);
    // The handle is kept so that --delta-stream can name this flag as its opposite.
    CLI::Option* delta =
        patch->add_flag("--delta", patchOpt.delta,
                        "rebuild every file from the file of its name in the current folder, "
                        "where that is smaller");
    // Exclusion works in both directions, whichever flag comes first. Giving both is a parse
    // error, so CreatePatch does not see the two set together.
    patch->add_flag("--delta-stream", patchOpt.deltaStreams,
                    "as --delta, each file one delta stream against its base (read by mendkit "
                    "from this release on; earlier ones call the patch damaged)")
        ->excludes(delta);
    AddSignOption(patch, patchOpt.signKey, patchOpt.passwordFile);
    AddVerbosityOptions(patch);

    // Holds a CreateOptions of its own in `create`, so the helpers that fill patchOpt serve here
    // too. The input files come from the two folders, which is why AddCompressionOptions stands
    // here instead of AddInputOptions.
    DiffOptions diffOpt;
    CLI::App* diff = app.add_subcommand(
        "diff", "create a patch of the files that are new or changed from OLD to NEW");
    AddOutputOption(diff, diffOpt.create.output, "patch file");
    AddReferenceOption(diff, diffOpt.create.references,
                       "reference file: the first is a name inside OLD (its version there is "
                       "accepted), further ones add accepted versions, up to three");
    // Names without dashes are positional and are filled in the order of declaration. Swapping
    // this line with the next would swap the two releases: "diff a b" sets oldDir to a and newDir
    // to b.
    diff->add_option("old", diffOpt.oldDir, "folder of the release installed now")->required();
    diff->add_option("new", diffOpt.newDir, "folder of the release to update to")->required();
    CLI::Option* asTree = diff->add_flag(
        "--tree", diffOpt.tree,
        "make a tree patch (paths, modes, times, links, removals) even of releases without folders");
    diff->add_flag("--flat", diffOpt.flat,
                   "make a flat patch, of files at the top only; an error when the change needs more")
        ->excludes(asTree);
    AddCompressionOptions(diff, diffOpt.create);
    AddOutsideLinksOption(diff, diffOpt.create.outsideLinks);
    diff->add_flag("--exact-case", diffOpt.create.exactCase,
                   "match names exactly, for installations whose file system tells case: "
                   "Data.txt and data.txt are two files (also chosen when a release holds names "
                   "that differ only in case)");
    diff->add_flag("--delta-blocks", diffOpt.blocks,
                   "write changed files as delta blocks of 64 KiB, as earlier releases did, "
                   "instead of one delta stream each: larger, and read by earlier mendkit too");
    AddSignOption(diff, diffOpt.create.signKey, diffOpt.create.passwordFile);
    AddVerbosityOptions(diff);

    CreateOptions archiveOpt;
    CLI::App* archive = app.add_subcommand("archive", "create a plain archive");
    AddOutputOption(archive, archiveOpt.output, "archive file");
    AddInputOptions(archive, archiveOpt);
    AddSignOption(archive, archiveOpt.signKey, archiveOpt.passwordFile);
    AddVerbosityOptions(archive);

    ListOptions listOpt;
    CLI::App* list =
        app.add_subcommand("list", "show the header and the entries of a patch or archive");
    list->add_option("file", listOpt.file, "patch or archive ('-': standard input)")->required();
    AddJsonOption(list, listOpt.json);
    AddVerbosityOptions(list);

    TestOptions testOpt;
    CLI::App* test =
        app.add_subcommand("test", "check every record and block of a patch or archive");
    test->add_option("file", testOpt.file, "patch or archive ('-': standard input)")->required();
    // Test takes an empty string as no installation given, so the field has to start out empty.
    // With a directory, the file itself is scanned first; the fit is judged only when it is sound,
    // and a plain archive is refused.
    test->add_option("-i,--install", testOpt.install,
                     "installation directory: also check that the patch fits it, changing nothing");
    AddJsonOption(test, testOpt.json);
    AddVerbosityOptions(test);

    ExtractOptions extractOpt;
    CLI::App* extract = app.add_subcommand("extract", "extract entries of a patch or archive");
    extract->add_option("archive", extractOpt.archive, "patch or archive ('-': standard input)")
        ->required();
    extract->add_option("-C,--directory", extractOpt.directory,
                        "directory to write into (default: the current one)");
    // Declared after the archive, so the first plain word is the file and those after it are
    // names: "extract p a b" reads p and picks a and b.
    extract->add_option("names", extractOpt.names,
                        "stored names of the entries to extract (ASCII letters in any case); "
                        "default: all");
    AddVerbosityOptions(extract);

    UndoOptions undoOpt;
    CLI::App* undo = app.add_subcommand(
        "undo", "run in the installation before applying PATCH: build the patch that undoes it");
    undo->add_option("patch", undoOpt.patch, "patch about to be applied ('-': standard input)")
        ->required();
    AddOutputOption(undo, undoOpt.output, "undo patch");
    AddSignOption(undo, undoOpt.signKey, undoOpt.passwordFile);
    AddOutsideLinksOption(undo, undoOpt.outsideLinks);
    AddLevelOption(undo, undoOpt.level);
    AddVerbosityOptions(undo);

    KeygenOptions keygenOpt;
    CLI::App* keygen = app.add_subcommand(
        "keygen", "make a signing key pair: NAME.key (secret, mode 0600) and NAME.pub");
    keygen->add_option("-o,--output", keygenOpt.name, "name of the key files, without suffix")
        ->required();
    keygen->add_flag("--force", keygenOpt.force, "replace key files that exist");
    AddVerbosityOptions(keygen);

    VerifyOptions verifyOpt;
    CLI::App* verify = app.add_subcommand(
        "verify", "check the signature of a patch or archive and say who signed it");
    verify->add_option("file", verifyOpt.file, "patch or archive ('-': standard input)")->required();
    verify->add_option("-k,--key", verifyOpt.key,
                       "public key file (NAME.pub, or several keys as in mendkit.trust)")
        ->required();
    verify->add_option("--detach", verifyOpt.detach,
                       "also write the signed bytes to this file and the signature beside it "
                       "(.minisig), for minisign -V");
    AddVerbosityOptions(verify);

    SignOptions signOpt;
    CLI::App* sign = app.add_subcommand(
        "sign", "sign a finished patch or archive: in place, or the signed copy to -o");
    sign->add_option("file", signOpt.file, "patch or archive ('-': standard input, with -o)")
        ->required();
    sign->add_option("-k,--key", signOpt.key,
                     "secret key file (NAME.key, as keygen or minisign writes it; its group and "
                     "others may not read it)")
        ->required();
    AddPasswordFileOption(sign, signOpt.passwordFile);
    sign->add_option("-o,--output", signOpt.output,
                     "write the signed copy here ('-': standard output) and leave FILE as it is");
    sign->add_flag("--force", signOpt.force,
                   "replace a signature that is there (one that does not verify is never "
                   "replaced)");
    AddVerbosityOptions(sign);

    RecoverOptions recoverOpt;
    CLI::App* recover = app.add_subcommand(
        "recover", "finish or undo the commit of a mendkit run cut short in DIR");
    recover->add_option("dir", recoverOpt.directory, "installation directory")->required();
    AddVerbosityOptions(recover);

    // A word where the subcommand goes that names none is answered with that word; the parser
    // would only say that a subcommand is required.
    if (argc > 1 && argv[1][0] != '-') {
        // With a filter, get_subcommands returns the declared subcommands; without one it returns
        // those already parsed, which before app.parse is none. The comparison is exact, so "List"
        // is refused, and so is an empty first word, as it does not start with a dash.
        bool known = false;
        for (const CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; }))
            known = known || sub->get_name() == argv[1];
        if (!known) {
            std::fprintf(stderr, "mendpack: '%s' is not a subcommand; see mendpack --help\n", argv[1]);
            return kExitUsage;
        }
    }
    std::vector<std::string> words = LevelWordsAsOptions(argc, argv);
    // These pointers lead into the strings of `words`, so that vector must neither change nor go
    // away before the parse is done. The first element has to be the program's name, which the
    // parser skips.
    std::vector<char*> wordArgs;
    for (std::string& word : words) wordArgs.push_back(word.data());
    try {
        app.parse(static_cast<int>(wordArgs.size()), wordArgs.data());
    } catch (const CLI::ParseError& e) {
        // The parser reports help and version requests as exceptions too, with exit code 0;
        // app.exit prints their text. Real errors carry the library's own codes, which are
        // replaced by kExitUsage.
        if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
        std::fprintf(stderr, "mendpack: %s\nRun 'mendpack --help' for usage.\n", e.what());
        return kExitUsage;
    }
    if (patch->parsed()) return CreatePatch(patchOpt);
    if (diff->parsed()) return Diff(diffOpt);
    if (archive->parsed()) return CreateArchive(archiveOpt);
    if (list->parsed()) return List(listOpt);
    if (test->parsed()) return Test(testOpt);
    if (extract->parsed()) return Extract(extractOpt);
    if (keygen->parsed()) return Keygen(keygenOpt);
    if (verify->parsed()) return Verify(verifyOpt);
    if (sign->parsed()) return SignFile(signOpt);
    if (recover->parsed()) return Recover(recoverOpt);
    // Undo is what remains when no test above matched. A new subcommand needs its own line before
    // this one, or it would run Undo with an empty patch name.
    return Undo(undoOpt);
}

}  // namespace

// Sets up the allocator before Run allocates, and turns exceptions that leave Run into a message
// and kExitFailed. In glibc, setting the one threshold by hand also stops the trim limit from
// adjusting itself, so a single call covers both.
int main(int argc, char** argv) {
    // Memory freed goes back to the system: left to adjust itself, malloc raises both limits
    // to the largest block freed (a file, a coder's tables) and keeps tens of MiB resident
    // that the encoding threads no longer use (docs/decisions.md, "Several delta entries at
    // once"). Blocks from 8 MiB are mapped of their own; the others' heaps are trimmed.
    mallopt(M_MMAP_THRESHOLD, 8 << 20);
    try {
        return Run(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fputs("mendpack: out of memory\n", stderr);
        return mendpack::kExitFailed;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mendpack: %s\n", e.what());
        return mendpack::kExitFailed;
    }
}
