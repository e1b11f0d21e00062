// mendpack: builds, inspects, tests, extracts and undoes patches for mendkit.
#include <CLI/CLI.hpp>
#include <cstdio>

#include "commands.h"
#include "common.h"

#ifndef MENDKIT_VERSION
#define MENDKIT_VERSION "unknown"
#endif

namespace {

void AddCompressionOptions(CLI::App* command, mendpack::CreateOptions& options) {
    command->add_option("-j,--threads", options.threads,
                        "compressing threads (0, the default: one per processor but one, at most 32)");
    command->add_flag("!--no-dictionary", options.dictionary,
                      "write no dictionary, even where one would make the file smaller");
}

}  // namespace

int main(int argc, char** argv) {
    using namespace mendpack;
    CLI::App app{"mendpack - builds, inspects, tests, extracts and undoes patches for mendkit",
                 "mendpack"};
    app.require_subcommand(1);
    app.set_version_flag("--version", "mendpack " MENDKIT_VERSION);

    CreateOptions patchOpt;
    CLI::App* patch = app.add_subcommand("patch", "create a patch");
    patch->add_option("-o,--output", patchOpt.output, "patch file to write")->required();
    patch
        ->add_option("-r,--reference", patchOpt.references,
                     "reference file of an accepted version; the first is the name the patch "
                     "stores, up to three")
        ->required()
        ->allow_extra_args(false);
    patch->add_option("files", patchOpt.files, "files the patch carries")->required();
    AddCompressionOptions(patch, patchOpt);

    CreateOptions archiveOpt;
    CLI::App* archive = app.add_subcommand("archive", "create a plain archive");
    archive->add_option("-o,--output", archiveOpt.output, "archive file to write")->required();
    archive->add_option("files", archiveOpt.files, "files the archive carries")->required();
    AddCompressionOptions(archive, archiveOpt);

    ListOptions listOpt;
    CLI::App* list =
        app.add_subcommand("list", "show the header and the entries of a patch or archive");
    list->add_option("file", listOpt.file, "patch or archive")->required();
    list->add_flag("-j,--json", listOpt.json, "print JSON");

    TestOptions testOpt;
    CLI::App* test =
        app.add_subcommand("test", "check every record and block of a patch or archive");
    test->add_option("file", testOpt.file, "patch or archive")->required();
    test->add_option("-i,--install", testOpt.install,
                     "installation directory: also check that the patch fits it, changing nothing");

    ExtractOptions extractOpt;
    CLI::App* extract = app.add_subcommand("extract", "extract entries of a patch or archive");
    extract->add_option("archive", extractOpt.archive, "patch or archive")->required();
    extract->add_option("-C,--directory", extractOpt.directory,
                        "directory to write into (default: the current one)");
    extract->add_option("names", extractOpt.names,
                        "stored names of the entries to extract (ASCII letters in any case); "
                        "default: all");

    UndoOptions undoOpt;
    CLI::App* undo = app.add_subcommand(
        "undo", "run in the installation before applying PATCH: build the patch that undoes it");
    undo->add_option("patch", undoOpt.patch, "patch about to be applied")->required();
    undo->add_option("-o,--output", undoOpt.output, "undo patch to write")->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
        std::fprintf(stderr, "mendpack: %s\nRun 'mendpack --help' for usage.\n", e.what());
        return kExitUsage;
    }
    if (patch->parsed()) return CreatePatch(patchOpt);
    if (archive->parsed()) return CreateArchive(archiveOpt);
    if (list->parsed()) return List(listOpt);
    if (test->parsed()) return Test(testOpt);
    if (extract->parsed()) return Extract(extractOpt);
    return Undo(undoOpt);
}
