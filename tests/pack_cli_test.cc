// mendpack and mendkit run end to end: one table of command lines over a small set of
// installations, with the exit status and what standard output and standard error must hold.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>

#include "archive/mendarc.h"
#include "tests/support.h"

namespace {

using mktest::RunIn;
using mktest::WriteText;

// The installations the commands run against, and a patch and archive built from them:
//   v1, v11   the two accepted versions of APP.EXE; v3 another version; v4 no APP.EXE;
//   v5        version 1 with a directory where DATA.DAT goes;
//   new       the files the patch carries; fix.mpk the patch (made in v1), plain.arc an archive;
//   damaged.mpk fix.mpk with its last byte changed; cut.mpk fix.mpk without its last 5 bytes.
void MakeWorld(const std::string& root) {
    // Eight bytes that v5 repeats exactly: the reference is recognised by its CRC-32, so v5 passes
    // as accepted version 1 and its rows fail on the directory in the way, not on the version.
    // Changing this text here means changing it there, and in the rows that print it, such as
    // TestChangesNothing.
    WriteText(root + "/v1/APP.EXE", "app 1.0\n");
    WriteText(root + "/v1/DATA.DAT", "data 1\n");
    // Serves as the input that is no regular file in PatchDirectoryInput. It also shows up in the
    // rows that compare a whole listing of v1, so anything added to v1 has to be added to their
    // expected output.
    std::filesystem::create_directories(root + "/v1/SUBDIR");
    WriteText(root + "/v11/APP.EXE", "app 1.1\n");
    WriteText(root + "/v11/DATA.DAT", "data 1\n");
    // Differs from both accepted versions, so the patch finds its reference here but refuses it.
    // That is a different error from v4, where the reference is missing.
    WriteText(root + "/v3/APP.EXE", "app 3\n");
    WriteText(root + "/v4/DATA.DAT", "data 1\n");
    WriteText(root + "/v5/APP.EXE", "app 1.0\n");
    // The reference fits in v5 but DATA.DAT cannot be written, which gives the rows a failure that
    // comes after the version check has passed.
    std::filesystem::create_directories(root + "/v5/DATA.DAT");
    // The three files the patch carries hold 8, 7 and 8 bytes, newline included. The table spells
    // out their sum as "3 entries, 23 bytes" and the size of this one as "size": 8, so a change in
    // length here has to be followed there.
    WriteText(root + "/new/APP.EXE", "app 2.0\n");
    WriteText(root + "/new/DATA.DAT", "data 2\n");
    WriteText(root + "/new/README.TXT", "read me\n");
    // The same last name part as new/APP.EXE except for case. PatchSameNameOtherCase needs the two
    // to collide, as names are compared without regard to case.
    WriteText(root + "/other/app.exe", "lower case\n");
    // tm counts years from 1900 and months from 0, so month 5 is June and this is 2021-06-15
    // 13:45:30, the date and time the list rows expect word for word. With tm_isdst at -1, mktime
    // works out itself whether summer time applies, so the local clock time stays the same
    // wherever the test runs.
    std::tm when{};
    when.tm_year = 2021 - 1900, when.tm_mon = 5, when.tm_mday = 15;
    when.tm_hour = 13, when.tm_min = 45, when.tm_sec = 30, when.tm_isdst = -1;
    // Has to come after the file is written, since writing would set the modification time to now.
    // It also has to come before the patch is built, because the patch records the time.
    mktest::SetTimes(root + "/new/README.TXT", std::mktime(&when));
    // No write permission for anyone is what list shows as R--- and as attributeBits 1. It is set
    // last, as a read-only file could not ordinarily be written again.
    std::filesystem::permissions(root + "/new/README.TXT", std::filesystem::perms(0444));
    // The patch is made inside v1, so its reference is plain APP.EXE and its files are stored as
    // ..\new\NAME; plain.arc is made at the root and holds new\NAME. The order of the -r options
    // numbers the versions: v1 is 1, v11 is 2. For damaged.mpk, dd writes byte 0377 at offset size
    // - 1, and conv=notrunc keeps dd from cutting the file off there. The steps are joined by &&,
    // so a failure in one of them reaches the status checked below.
    const mktest::RunResult r =
        RunIn(root,
              "cd v1 && mendpack patch -o ../fix.mpk -r APP.EXE -r ../v11/APP.EXE ../new/APP.EXE "
              "../new/DATA.DAT ../new/README.TXT && cd .. && "
              "mendpack archive -o plain.arc new/APP.EXE new/README.TXT && mkdir out && "
              "cp fix.mpk damaged.mpk && printf '\\377' | dd of=damaged.mpk bs=1 "
              "seek=$(($(stat -c %s fix.mpk) - 1)) conv=notrunc status=none && "
              "head -c $(($(stat -c %s fix.mpk) - 5)) fix.mpk > cut.mpk");
    // A fatal assertion leaves just the function it stands in, and that function has to return
    // void. The calling test therefore goes on after a failure here, and the message printed with
    // it is the first place to look when many rows fail together.
    ASSERT_EQ(r.status, 0) << r.err;
}

// One row of the table: a shell command line and what must be true once it has run. The texts are
// looked for as parts of the output, not compared with the whole of it, so a row can leave out
// what varies, such as a CRC or a stored size.
struct Case {
    // Becomes the last part of the test's name, so it must be unique in the table and made of
    // letters, digits and underscores; gtest refuses other names.
    const char* name;
    // May be more than one command. Rows that look at the folder after a failure use "s=$?; ls;
    // exit $s", which keeps the tested status while the listing goes to standard output, where
    // notOut can check that no output file was left behind.
    const char* command;  // run from the world's root
    // The status of the whole line, so in a pipe it is that of the last command. In the rows,
    // mendpack gives 1 for a failed operation and 2 for a wrong command line, while mendkit uses 1
    // to 6 for its own kinds of failure.
    int status;
    const char* out;               // must appear on standard output ("" for any)
    const char* err;               // must appear on standard error; "" for none at all
    // Null, not "", stands for no check: an empty text is found in every string, so "" here would
    // make the row fail whatever was printed.
    const char* notOut = nullptr;  // must not appear on standard output
};

// Read by two tests. PackCli runs each row in a world of its own; ErrorsHaveOneForm runs the
// mendpack rows with status 1 again, one after another in a single world, and holds their standard
// error to one form. A new row of that kind must satisfy both. Backslashes are escaped for C++
// first: four in a JSON row are two in the output, which is JSON's way of writing one.
const Case kCases[] = {
    // Help, version and usage errors.
    {"Help", "mendpack --help", 0, "Subcommands:", ""},
    {"ListHelp", "mendpack list --help", 0, "--json", ""},
    {"ExtractHelp", "mendpack extract -h", 0, "-C,--directory", ""},
    {"Version", "mendpack --version", 0, "mendpack 0.1", ""},
    {"NoSubcommand", "mendpack", 2, "", "mendpack: "},
    {"UnknownSubcommand", "mendpack frob fix.mpk", 2, "",
     "mendpack: 'frob' is not a subcommand; see mendpack --help\n"},
    {"ListWithoutFile", "mendpack list", 2, "", "file is required"},
    {"UnknownOption", "mendpack test --frobnicate fix.mpk", 2, "", "mendpack: "},
    {"UndoWithoutOutput", "mendpack undo fix.mpk", 2, "", "--output is required"},

    // list
    {"ListPatch", "mendpack list fix.mpk", 0, "fix.mpk: patch for APP.EXE\naccepted versions: 0x",
     ""},
    {"ListNames", "mendpack list fix.mpk", 0, "..\\new\\README.TXT\n3 entries, 23 bytes", ""},
    {"ListSizeDateAttributes", "mendpack list fix.mpk", 0,
     // The stored size depends on the compressor's level; the rest of the row does not.
     "  2021-06-15 13:45:30  R---  ..\\new\\README.TXT\n", ""},
    {"ListJsonDateAttributes", "mendpack list --json fix.mpk", 0,
     "\"date\": \"2021-06-15\", \"time\": \"13:45:30\", \"attributes\": \"R---\", "
     "\"attributeBits\": 1,",
     ""},
    {"ListJson", "mendpack list --json fix.mpk", 0,
     "\"type\": \"patch\", \"reference\": \"APP.EXE\", \"accepted\": [\"0x", ""},
    {"ListJsonEscapesBackslashes", "mendpack list --json fix.mpk", 0,
     "{\"name\": \"..\\\\new\\\\APP.EXE\", \"size\": 8, \"stored\": ", ""},
    {"ListJsonSound", "mendpack list --json fix.mpk", 0, "\"sound\": true}", ""},
    {"ListArchive", "mendpack list plain.arc", 0, "plain.arc: archive\n", "", "accepted"},
    {"ListMissing", "mendpack list nosuch.mpk", 1, "", "mendpack: nosuch.mpk: No such file"},
    {"ListNotAnArchive", "mendpack list new/APP.EXE", 1, "",
     "mendpack: new/APP.EXE: neither a patch nor an archive"},
    {"ListDamaged", "mendpack list damaged.mpk", 1, "..\\new\\DATA.DAT",
     "mendpack: damaged.mpk: damaged at offset "},
    {"ListDamagedJson", "mendpack list --json cut.mpk", 1,
     "\"sound\": false, \"damage\": {\"offset\": ", "mendpack: cut.mpk: damaged at offset "},

    // test
    {"TestSound", "mendpack test fix.mpk", 0, "fix.mpk: sound patch, 3 entries, 23 bytes", ""},
    {"TestArchive", "mendpack test plain.arc", 0, "sound archive, 2 entries", ""},
    {"TestDamaged", "mendpack test damaged.mpk", 1, "",
     "mendpack: damaged.mpk: damaged at offset "},
    {"TestCut", "mendpack test cut.mpk", 1, "", "mendpack: cut.mpk: damaged at offset "},
    {"TestFirstVersion", "mendpack test fix.mpk -i v1", 0,
     "is accepted version 1\n3 files can be written in v1 (2 replaced, 1 new)\n"
     "  ..\\new\\APP.EXE -> .\\APP.EXE (replaced)\n  ..\\new\\DATA.DAT -> .\\DATA.DAT (replaced)\n"
     "  ..\\new\\README.TXT -> .\\README.TXT (new)\nfix.mpk fits v1",
     ""},
    {"TestSecondVersion", "mendpack test fix.mpk --install v11", 0, "is accepted version 2", ""},
    {"TestOtherVersion", "mendpack test fix.mpk -i v3", 1, "",
     "mendpack: fix.mpk: reference APP.EXE in v3 has CRC-32 0x"},
    {"TestReferenceMissing", "mendpack test fix.mpk -i v4", 1, "",
     "mendpack: fix.mpk: reference APP.EXE is missing in v4"},
    {"TestDirectoryInTheWay", "mendpack test fix.mpk -i v5", 1, "is accepted version 1",
     "cannot write .\\DATA.DAT: a directory is in the way in v5"},
    {"TestChangesNothing", "mendpack test fix.mpk -i v1 && cat v1/APP.EXE && ls v1", 0,
     "app 1.0\nAPP.EXE\nDATA.DAT\nSUBDIR\n", ""},
    {"TestInstallNeedsPatch", "mendpack test plain.arc -i v1", 1, "", "not a patch"},
    {"TestInstallMissingDir", "mendpack test fix.mpk -i nodir", 1, "", "mendpack: nodir: "},

    // extract
    {"ExtractAll", "mendpack extract fix.mpk -C out && cat out/DATA.DAT", 0,
     "out/APP.EXE\nout/DATA.DAT\nout/README.TXT\ndata 2\n", ""},
    {"ExtractByNameAnyCase", "mendpack extract plain.arc -C out 'NEW\\readme.txt'", 0,
     "out/README.TXT\n", "", "APP.EXE"},
    {"ExtractNameWithSlash", "mendpack extract plain.arc --directory out new/app.exe", 0,
     "out/APP.EXE\n", "", "README"},
    {"ExtractWholeNameOnly", "mendpack extract plain.arc -C out README.TXT", 1, "",
     "mendpack: plain.arc: README.TXT: no such entry"},
    {"ExtractSomeMissing", "mendpack extract plain.arc -C out new/APP.EXE nothere", 1,
     "out/APP.EXE", "nothere: no such entry"},
    {"ExtractIntoCurrent", "cd out && mendpack extract ../plain.arc && ls", 0,
     "./APP.EXE\n./README.TXT\nAPP.EXE\nREADME.TXT\n", ""},
    {"ExtractPatchOfOtherVersion",
     "cd v3 && mendpack extract ../fix.mpk ../new/APP.EXE && cat APP.EXE", 0, "app 2.0", ""},
    {"ExtractNoDirectory", "mendpack extract fix.mpk -C nodir", 1, "", "mendpack: nodir: "},
    {"ExtractDirectoryInTheWay", "mendpack extract fix.mpk -C v5", 1, "v5/APP.EXE",
     "mendpack: v5/DATA.DAT: cannot write: Is a directory"},
    {"ExtractDamagedKeepsSoundEntries", "mendpack extract damaged.mpk -C out", 1, "out/APP.EXE",
     "damaged at offset ", "README"},

    // patch and archive
    {"PatchThreeVersions",
     "mendpack patch -o p.mpk -r v1/APP.EXE -r v11/APP.EXE -r v3/APP.EXE new/APP.EXE new/DATA.DAT"
     " && mendpack test p.mpk && mendpack list p.mpk",
     0, "sound patch, 2 entries",
     "mendpack: new/APP.EXE: warning: this and 1 more files stored with their folders unpack "
     "flat, at the top of the installation, as their last name part; -R stores them in their "
     "folders"},
    {"PatchStoresBackslashes",
     "mendpack patch -o p.mpk -r v1/APP.EXE new/APP.EXE && mendpack list p.mpk", 0,
     "patch for v1\\APP.EXE\n", "new/APP.EXE: warning: stored with its folders, it unpacks flat"},
    {"PatchSameBaseName",
     "mendpack patch -o p.mpk -r v1/APP.EXE new/APP.EXE v1/APP.EXE; s=$?; ls; exit $s", 1, "",
     "mendpack: v1/APP.EXE: would unpack onto the same name as new/APP.EXE", "p.mpk"},
    {"PatchSameNameOtherCase", "mendpack patch -o p.mpk -r v1/APP.EXE new/APP.EXE other/app.exe", 1,
     "", "would unpack onto the same name"},
    {"PatchMissingReference", "mendpack patch -o p.mpk -r nosuch new/APP.EXE; s=$?; ls; exit $s", 1,
     "", "mendpack: nosuch: cannot read reference file", "p.mpk"},
    {"PatchFourReferences",
     "mendpack patch -o p.mpk -r v1/APP.EXE -r v1/APP.EXE -r v1/APP.EXE -r v1/APP.EXE new/APP.EXE",
     1, "", "one to three"},
    {"PatchDirectoryInput", "mendpack patch -o p.mpk -r v1/APP.EXE v1/SUBDIR", 1, "",
     "mendpack: v1/SUBDIR: not a regular file"},
    {"PatchMissingInput", "mendpack patch -o p.mpk -r v1/APP.EXE new/NOSUCH; s=$?; ls; exit $s", 1,
     "", "mendpack: new/NOSUCH: No such file", "p.mpk"},
    {"PatchBackslashInput", "cp new/APP.EXE 'a\\b' && mendpack patch -o p.mpk -r v1/APP.EXE 'a\\b'",
     1, "", "names with backslashes cannot be stored"},
    {"PatchKeepsOldOutputOnFailure",
     "echo old > p.mpk && mendpack patch -o p.mpk -r v1/APP.EXE new/NOSUCH; s=$?; cat p.mpk; ls; "
     "exit $s",
     1, "old\n", "new/NOSUCH", ".part-"},
    {"ArchiveUnwritable", "mendpack archive -o nodir/x.arc new/APP.EXE", 1, "",
     "mendpack: nodir/x.arc: "},
    {"ArchiveThenExtract",
     "mendpack archive -o a.arc new/DATA.DAT && mendpack extract a.arc -C out && cat out/DATA.DAT",
     0, "data 2", ""},

    // Options that every subcommand shares, and input and output through '-'.
    {"ShortOptionHasOneMeaning", "mendpack list -j fix.mpk", 2, "", "mendpack: "},
    {"ThreadsKeptToWhatHelps",
     "mendpack archive -j 1000 -o a.arc new/APP.EXE new/DATA.DAT && mendpack test a.arc", 0,
     "sound archive, 2 entries", ""},
    {"FilesFromFile",
     "printf 'new/APP.EXE\\n\\nnew/DATA.DAT\\r\\n' > names && mendpack archive -o a.arc -T names "
     "new/README.TXT && mendpack list a.arc",
     0, "new\\README.TXT\n", ""},
    {"FilesFromStandardInput",
     "printf 'new/DATA.DAT\\n' | mendpack archive -o a.arc --files-from - && mendpack list a.arc",
     0, "new\\DATA.DAT\n1 entry, 7 bytes", ""},
    {"FilesFromMissingList", "mendpack archive -o a.arc -T nolist", 1, "",
     "mendpack: nolist: No such file"},
    {"NoFilesToStore", "mendpack archive -o a.arc; s=$?; ls; exit $s", 1, "",
     "mendpack: a.arc: no files to store", "a.arc"},
    {"StandardInputIsNoFileToStore", "mendpack archive -o a.arc -", 1, "",
     "mendpack: standard input: standard input cannot be stored"},
    {"BaseNames", "mendpack archive -b -o a.arc new/APP.EXE && mendpack list a.arc", 0,
     "  APP.EXE\n1 entry", "", "new\\"},
    {"WarnsOfFoldersInNames", "cd v1 && mendpack patch -o ../p.mpk -r APP.EXE ../new/APP.EXE", 0,
     "", "mendpack: ../new/APP.EXE: warning: stored as ..\\new\\APP.EXE, with the folders"},
    {"WarnsOfAbsoluteNames", "mendpack archive -o a.arc \"$PWD/new/APP.EXE\"", 0, "",
     "warning: stored as \\"},
    {"WarnsOfAbsoluteReference", "mendpack patch -b -o p.mpk -r \"$PWD/v1/APP.EXE\" new/APP.EXE",
     0, "", "warning: the patch stores this absolute path as its reference"},
    {"QuietHasNoWarnings", "cd v1 && mendpack patch -q -o ../p.mpk -r APP.EXE ../new/APP.EXE", 0,
     "", ""},
    {"RefusesNamesMendkitRefuses",
     "printf x > \"$(printf 'a\\nb')\" && mendpack archive -o a.arc \"$(printf 'a\\nb')\"; s=$?; "
     "ls; exit $s",
     1, "", "name holds a control character", "a.arc"},
    {"VerboseSaysWhatIsAdded", "mendpack archive -v -o a.arc new/APP.EXE", 0,
     "  added new\\APP.EXE (8 bytes)\na.arc: 1 file, 8 bytes\n", ""},
    {"ArchiveThroughPipes", "mendpack archive -o - new/APP.EXE | mendpack list -", 0,
     "standard input: archive\n", ""},
    {"PatchToStandardOutput",
     "mendpack patch -b -v -o - -r v1/APP.EXE new/APP.EXE > p.mpk && mendpack test p.mpk", 0,
     "p.mpk: sound patch, 1 entry", "standard output: 1 file, 8 bytes"},
    {"TestFromStandardInput", "mendpack test - < fix.mpk", 0,
     "standard input: sound patch, 3 entries", ""},
    {"TestAndListFromANamedPipe",
     "cat fix.mpk | mendpack test /dev/stdin && cat fix.mpk | mendpack list /dev/stdin", 0,
     "/dev/stdin: sound patch, 3 entries", ""},
    {"ExtractFromStandardInput", "mendpack extract -C out - < plain.arc", 0,
     "out/APP.EXE\nout/README.TXT\n", ""},
    {"ExtractQuiet", "mendpack extract -q -C out plain.arc && ls out", 0, "APP.EXE\nREADME.TXT\n",
     "", "out/"},
    {"TestQuiet", "mendpack test -q fix.mpk -i v1", 0, "", "", "fits"},
    {"TestJson", "mendpack test --json fix.mpk", 0,
     "{\"file\": \"fix.mpk\", \"type\": \"patch\", \"sound\": true, \"entries\": 3, "
     "\"bytes\": 23}\n",
     ""},
    {"TestJsonFits", "mendpack test --json fix.mpk -i v11", 0,
     "\"install\": {\"directory\": \"v11\", \"reference\": \"APP.EXE\", \"found\": true, "
     "\"crc\": \"0x",
     ""},
    {"TestJsonFitsCounts", "mendpack test --json fix.mpk -i v11", 0,
     "\"acceptedVersion\": 2, \"replaced\": 2, \"new\": 1, \"blocked\": [], \"fits\": true}}", ""},
    {"TestJsonDoesNotFit", "mendpack test --json fix.mpk -i v3", 1,
     "\"acceptedVersion\": null, \"replaced\": 1, \"new\": 2, \"blocked\": [], \"fits\": false}}",
     ""},
    {"TestJsonDamaged", "mendpack test --json damaged.mpk", 1,
     "\"sound\": false, \"damage\": {\"offset\": ", "mendpack: damaged.mpk: damaged at offset "},

    // undo
    {"Undo", "cd v1 && mendpack undo ../fix.mpk -o ../u.mpk", 0,
     "../u.mpk: undoes ../fix.mpk; accepts APP.EXE with CRC-32 0x",
     "mendpack: README.TXT: warning: cannot be removed by the undo patch: the patch creates it"},
    {"UndoCovers", "cd v1 && mendpack undo ../fix.mpk -o ../u.mpk", 0,
     "  restores APP.EXE\n  restores DATA.DAT\n", "README.TXT: warning: ", "README"},
    {"UndoQuiet", "cd v1 && mendpack undo -q ../fix.mpk -o ../u.mpk && ls ..", 0, "u.mpk", "",
     "restores"},
    {"UndoToStandardOutput",
     "cd v1 && mendpack undo -q ../fix.mpk -o - > ../u.mpk && mendpack list ../u.mpk", 0,
     "u.mpk: patch for APP.EXE\n", ""},
    {"UndoRoundTrip",
     "cd v11 && mendpack undo -q ../fix.mpk -o ../u.mpk && mendkit ../fix.mpk >/dev/null && "
     "mendkit ../u.mpk && cat APP.EXE DATA.DAT",
     0, " - .\\APP.EXE\n - .\\DATA.DAT\napp 1.1\ndata 1\n", ""},
    {"UndoAcceptsPatchedReferenceOnly",
     "cd v1 && mendpack undo -q ../fix.mpk -o ../u.mpk && mendkit ../u.mpk", 2,
     "Wrong version for this patch", ""},
    {"UndoReferenceNotCarried",
     "cd v1 && mendpack patch -b -o ../d.mpk -r APP.EXE ../new/DATA.DAT && "
     "mendpack undo ../d.mpk -o ../u.mpk >/dev/null && mendkit ../d.mpk >/dev/null && "
     "cat DATA.DAT && mendkit ../u.mpk && cat DATA.DAT",
     0, "data 2\n - .\\DATA.DAT\ndata 1\n", ""},
    {"UndoOtherVersion", "cd v3 && mendpack undo ../fix.mpk -o ../u.mpk; s=$?; ls ..; exit $s", 1,
     "", "none of the accepted versions", "u.mpk"},
    {"UndoReferenceMissing", "cd v4 && mendpack undo ../fix.mpk -o ../u.mpk", 1, "",
     "reference APP.EXE is missing here"},
    {"UndoArchive", "cd v1 && mendpack undo ../plain.arc -o ../u.mpk", 1, "",
     "mendpack: ../plain.arc: not a patch"},
    {"UndoDamaged", "cd v1 && mendpack undo ../damaged.mpk -o ../u.mpk", 1, "",
     "mendpack: ../damaged.mpk: damaged at offset "},
    {"UndoDirectoryInTheWay", "cd v5 && mendpack undo ../fix.mpk -o ../u.mpk", 1, "",
     "a directory is in the way"},

    // recover
    {"RecoverNothing", "mendpack recover v1 && ls -A v1", 0,
     "v1: nothing to recover\nAPP.EXE\nDATA.DAT\nSUBDIR\n", ""},
    {"RecoverRemovesTemporaries", "touch v1/.mendkit-AbC123 v1/.mendkit-AbC123.old && mendpack recover v1 && ls -A v1", 0,
     "v1: nothing to recover\nAPP.EXE\nDATA.DAT\nSUBDIR\n", ""},
    {"RecoverQuiet", "mendpack recover -q v1", 0, "", ""},
    {"RecoverForeignJournal", "printf 'not ours' > v1/.mendkit-journal && mendpack recover v1", 1, "",
     "mendpack: v1: cannot recover: "},
    {"RecoverMissingDir", "mendpack recover nodir", 1, "", "mendpack: nodir: "},

    // mendkit's own messages stay as they are.
    {"MendkitUsage", "mendkit", 1, "Usage -\n  MENDKIT <patchfile>", ""},
    {"MendkitApplies", "cd v11 && mendkit ../fix.mpk", 0,
     " - .\\APP.EXE\n - .\\DATA.DAT\n - .\\README.TXT\n", ""},
    // Each message, then the file it is about, the reference file as the patch names it.
    {"MendkitWrongVersion", "cd v3 && mendkit ../fix.mpk", 2,
     "Wrong version for this patch, aborting\n.\\APP.EXE holds another version than this patch "
     "needs.\n",
     ""},
    {"MendkitIncomplete", "cd v4 && mendkit ../fix.mpk", 3,
     "Could not apply patch to incomplete installation, aborting.\n.\\APP.EXE is missing or is "
     "not a regular file.\n",
     ""},
    {"MendkitDirectoryInTheWay", "cd v5 && mendkit ../fix.mpk", 5,
     "Could not write .\\DATA.DAT, aborting.\na directory is in the way\n", ""},
    {"MendkitDamaged", "cd v1 && mendkit ../damaged.mpk && cat APP.EXE", 4,
     "Damaged patchfile ../damaged.mpk, nothing was changed, aborting.", ""},
    // What is no patch at all is told apart from an installation without the reference file
    // (v4 has none).
    {"MendkitZeros", "head -c 1000 /dev/zero > z && cd v4 && mendkit ../z", 4,
     "Damaged patchfile ../z, nothing was changed, aborting.", ""},
    {"MendkitZipFile",
     "{ printf 'PK\\003\\004\\024\\000'; head -c 600 /dev/zero; } > z.zip && cd v4 && "
     "mendkit ../z.zip",
     4, "Damaged patchfile ../z.zip, nothing was changed, aborting.", ""},
    {"MendkitProgram",
     "cp \"$(command -v mendpack)\" prog && cd v4 && mendkit ../prog", 4,
     "Damaged patchfile ../prog, nothing was changed, aborting.", ""},
    {"MendkitPlainArchive",
     "seq 1 3000 > n.txt && mendpack archive -o n.arc n.txt && test $(stat -c %s n.arc) -gt 274 "
     "&& cd v4 && mendkit ../n.arc",
     4, "Damaged patchfile ../n.arc, nothing was changed, aborting.", ""},
    {"MendkitOneByteBehindHeader",
     "head -c 272 fix.mpk > h.mpk && printf '\\044' >> h.mpk && cd v4 && mendkit ../h.mpk", 4,
     "Damaged patchfile ../h.mpk", ""},
    {"MendkitHeaderOnly", "head -c 272 fix.mpk > h.mpk && cd v4 && mendkit ../h.mpk", 3,
     "Could not apply patch to incomplete installation, aborting.", ""},
    {"ListNotAPatch", "head -c 1000 /dev/zero > z && mendpack list z", 1, "",
     "mendpack: z: neither a patch nor an archive"},

    // mendkit's options. The single argument keeps its meaning; a wrong command line changes
    // nothing and prints the usage text alone.
    {"MendkitHelp", "mendkit --help", 0, "Usage -\n  MENDKIT <patchfile>\n\nOptions -\n  -C DIR", ""},
    {"MendkitShortHelp", "mendkit -h", 0, "  -q           print no progress lines\n", ""},
    {"MendkitVersion", "mendkit --version", 0, "mendkit 0.1", "", "Usage"},
    {"MendkitUnknownOption", "cd v11 && mendkit -v ../fix.mpk; s=$?; cat APP.EXE; exit $s", 1,
     "Usage -\n  MENDKIT <patchfile>\napp 1.1\n", "", "Options"},
    {"MendkitTwoPatches", "mendkit -C v11 fix.mpk fix.mpk; s=$?; cat v11/APP.EXE; exit $s", 1,
     "MENDKIT <patchfile>\napp 1.1\n", ""},
    {"MendkitFolderNotGiven", "mendkit -C", 1, "MENDKIT <patchfile>\n", ""},
    {"MendkitOptionsOnly", "mendkit -q -C v11", 1, "MENDKIT <patchfile>\n", ""},
    // -C DIR: the patch is found from where mendkit runs, the installation is DIR.
    {"MendkitInFolder", "mendkit -C v11 fix.mpk && cat v11/APP.EXE && ls", 0,
     " - .\\APP.EXE\n - .\\DATA.DAT\n - .\\README.TXT\napp 2.0\n", "", "README.TXT\nv1\n"},
    {"MendkitInFolderJoined", "mendkit -Cv11 \"$PWD/fix.mpk\" && cat v11/README.TXT", 0,
     " - .\\README.TXT\nread me\n", ""},
    {"MendkitInMissingFolder", "mendkit -C nodir fix.mpk", 1,
     "Could not enter nodir, aborting.\nNo such file or directory\n", ""},
    {"MendkitInFolderMessages", "mendkit -C v3 fix.mpk", 2,
     ".\\APP.EXE holds another version than this patch needs.\n", ""},
    {"MendkitQuiet", "cd v11 && mendkit -q ../fix.mpk && cat README.TXT", 0, "read me\n", "",
     " - .\\"},
    {"MendkitQuietKeepsMessages", "mendkit -q -C v5 fix.mpk", 5,
     "Could not write .\\DATA.DAT, aborting.\na directory is in the way\n", ""},
    // '-': the patch read from standard input, a pipe or a file.
    {"MendkitFromPipe", "cat fix.mpk | mendkit -C v11 - && cat v11/APP.EXE", 0,
     " - .\\APP.EXE\n - .\\DATA.DAT\n - .\\README.TXT\napp 2.0\n", ""},
    {"MendkitFromRedirect", "cd v1 && mendkit - < ../fix.mpk && cat DATA.DAT", 0,
     " - .\\README.TXT\ndata 2\n", ""},
    {"MendkitFromPipeDamaged", "cat damaged.mpk | mendkit -C v11 -; s=$?; cat v11/APP.EXE; exit $s",
     4, "Damaged patchfile -, nothing was changed, aborting.\napp 1.1\n", ""},
    {"MendkitFromPipeWrongVersion", "cat fix.mpk | mendkit -C v3 -", 2,
     ".\\APP.EXE holds another version than this patch needs.\n", ""},
    {"MendkitFromEmptyInput", "mendkit -C v11 - < /dev/null", 1,
     "Could not open patchfile -, aborting.\n", ""},
    {"MendkitSignedFromPipe",
     "mendpack keygen -q -o k && cd v11 && mendpack patch -q -b -o ../s.mpk -r APP.EXE "
     "../new/README.TXT --sign ../k.key && cp ../k.pub mendkit.trust && chmod 644 mendkit.trust && "
     "cat ../s.mpk | mendkit - && cat ../fix.mpk | mendkit -",
     6, " - .\\README.TXT\nPatchfile - is not signed by a trusted key, nothing was changed, "
        "aborting.\n",
     ""},
    // '--': what follows is the patch, whatever it begins with.
    {"MendkitDashName", "cp fix.mpk ./-fix.mpk && mendkit -C v11 -- -fix.mpk", 0,
     " - .\\README.TXT\n", ""},
    {"MendkitDashNameWithoutEnd", "cp fix.mpk ./-fix.mpk && mendkit -C v11 -fix.mpk", 1,
     "MENDKIT <patchfile>\n", "", " - .\\"},
    {"MendkitOptionAfterEnd", "mendkit -C v11 -- fix.mpk -q", 1, "MENDKIT <patchfile>\n", "",
     " - .\\"},
};

// gtest finds this by argument lookup, so it has to stay in the same namespace as Case. Without it
// a failing row would be described by the raw bytes of the struct, which are mere pointers,
// instead of by its command.
void PrintTo(const Case& c, std::ostream* os) { *os << c.command; }

// Holds no state: the world is built in the test body, so rows share nothing and can run in any
// order or alone.
class PackCli : public ::testing::TestWithParam<Case> {};

// Builds a fresh world, runs the row's command at its root and compares status, standard output
// and standard error. The checks are EXPECTs, so one run of a failing row reports each thing that
// differs, along with the output needed to see why.
TEST_P(PackCli, Runs) {
    const Case& c = GetParam();
    // New for each row, because many rows write into it: they patch v1 or v11, or leave p.mpk,
    // a.arc or files in out. A row that expects "app 1.1" after a refused patch relies on no other
    // row having patched v11.
    mktest::TempDir world;
    MakeWorld(world.path());
    const mktest::RunResult r = RunIn(world.path(), c.command);
    EXPECT_EQ(r.status, c.status) << c.command << "\nstdout:\n" << r.out << "\nstderr:\n" << r.err;
    // An empty expected text is found at position 0, so a row with "" passes here whatever was
    // printed.
    EXPECT_NE(r.out.find(c.out), std::string::npos) << c.command << "\nstdout:\n" << r.out;
    // Here "" is strict, unlike for standard output: nothing at all may be printed. That is how a
    // stray warning shows up in a row that expects success, and how QuietHasNoWarnings proves that
    // -q silences what WarnsOfFoldersInNames expects.
    if (c.err[0] == '\0') {
        EXPECT_EQ(r.err, "") << c.command;
    } else {
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.command << "\nstderr:\n" << r.err;
    }
    if (c.notOut != nullptr) {
        EXPECT_EQ(r.out.find(c.notOut), std::string::npos) << c.command << "\nstdout:\n" << r.out;
    }
}

// The lambda names each test after its row, as in Table/PackCli.Runs/ListPatch, so that one row
// can be picked with a filter; without it the tests would just be numbered.
INSTANTIATE_TEST_SUITE_P(Table, PackCli, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& p) { return p.param.name; });

// Every error names its file in one form: "mendpack: FILE: what went wrong", one per line.
TEST(PackCliMessages, ErrorsHaveOneForm) {
    // One world serves all the rows here, so files made by earlier rows are still there for later
    // ones. That is why this test looks at the form of the messages alone and leaves status and
    // content to PackCli.
    mktest::TempDir world;
    MakeWorld(world.path());
    for (const Case& c : kCases) {
        // Usage errors, status 2, are left out because they need not name a file: "mendpack:
        // 'frob' is not a subcommand; see mendpack --help" has no second colon and would fail
        // below. mendkit has its own wording and prints it on standard output. The command
        // decides, not the row's name, so RefusesNamesMendkitRefuses is still checked.
        if (c.status != 1 || std::string(c.command).find("mendkit") != std::string::npos) continue;
        const mktest::RunResult r = RunIn(world.path(), c.command);
        // Cuts standard error into lines, with start at the first character not yet checked. A row
        // that prints nothing there passes this loop without a check; PackCli is what demands the
        // message.
        std::size_t start = 0;
        while (start < r.err.size()) {
            const std::size_t end = r.err.find('\n', start);
            // If there is no further newline, end is npos and the length comes out far too large;
            // substr then stops at the end of the string, so a last line without a newline is
            // checked as well.
            const std::string line = r.err.substr(start, end - start);
            // rfind with position 0 can match at the very start and nowhere else, which makes this
            // a test for the prefix.
            EXPECT_EQ(line.rfind("mendpack: ", 0), 0u) << c.name << ": " << line;
            // The prefix "mendpack: " is 10 characters long, so the search starts behind it and
            // cannot find the prefix's own colon. In "mendpack: nodir: ..." the match is at 15,
            // right after the file name.
            EXPECT_NE(line.find(": ", 10), std::string::npos) << c.name << ": " << line;
            // npos + 1 would wrap round to 0 and start the loop over for ever, so a last line
            // without a newline ends it by moving start to the end.
            start = end == std::string::npos ? r.err.size() : end + 1;
        }
    }
}

// list's stored total is every record the archive holds, the dictionary's included, and says
// how much of it the dictionary takes.
TEST(PackListTotals, CountTheDictionaryRecords) {
    // Builds an archive with a dictionary through the library, adds up the dictionary's records
    // independently of mendpack, and then requires both forms of list to report the same figures.
    mktest::TempDir world;
    const mktest::Bytes text = mktest::TextLike(100000, 7);
    mktest::WriteFile(world.path() / "a.txt", text);
    mktest::WriteFile(world.path() / "b.txt", mktest::TextLike(50000, 8));
    const mktest::Bytes dictionary = mktest::TrainedDictionary({text}, 16 * 1024);
    // Stops here if training gave nothing, as the figures below would then have no dictionary to
    // be about.
    ASSERT_FALSE(dictionary.empty());
    {
        // The library calls below are given bare file names, so they have to run with the world as
        // the current directory; the names stored are then a.txt and b.txt.
        mktest::CurrentDir in(world.path());
        // The calls pass no handle: they work on the archive ArcOpen opened, so their order
        // matters. The dictionary goes in ahead of the files, and ArcClose has to succeed before
        // the archive is read back. Each reports success as 1.
        ASSERT_EQ(ArcOpen("d.arc", ARC_CREATE), 1);
        ASSERT_EQ(ArcAddDictionary(dictionary.data(), dictionary.size()), 1);
        ASSERT_EQ(ArcAddFile("a.txt"), 1);
        ASSERT_EQ(ArcAddFile("b.txt"), 1);
        ASSERT_EQ(ArcClose(), 1);
    }
    const mktest::Bytes archive = mktest::ReadFile(world.path() / "d.arc");
    // Adds up the full extent of each dictionary record, from its offset to its end, because the
    // total that list gives is measured against the size of the whole archive file, not just
    // against the packed data.
    std::size_t dictionaryStored = 0;
    for (const mktest::RecordAt& r : mktest::WalkRecords(archive, 0))
        if (r.recordType == REC_DICTIONARY) dictionaryStored += r.end() - r.offset;
    // With a sum of 0 the texts expected below would say nothing about a dictionary, and the test
    // would no longer prove its point.
    ASSERT_GT(dictionaryStored, 0u);

    // Both forms are run at once, so r.out holds the plain listing followed by the JSON; the two
    // searches below each find their own part.
    const mktest::RunResult r = RunIn(world.path(), "mendpack list d.arc && mendpack list --json d.arc");
    ASSERT_EQ(r.status, 0) << r.err;
    // The two files have 100000 and 50000 bytes, hence 150000. The stored total must equal the
    // length of d.arc to the byte, so a record that list forgets to count makes this fail.
    EXPECT_NE(r.out.find("2 entries, 150000 bytes, " + std::to_string(archive.size()) + " stored (" +
                         std::to_string(dictionaryStored) + " of them the dictionary)\n"),
              std::string::npos)
        << r.out;
    // The comma belongs to the text searched for: it marks the end of the number, so 123 cannot
    // match the beginning of 1234.
    EXPECT_NE(r.out.find("\"dictionaryStored\": " + std::to_string(dictionaryStored) + ","),
              std::string::npos)
        << r.out;
}

// The level a patch is written at: every level's patch applies and gives the same files,
// a lower level packs no smaller than a higher one, and -15, the default, writes the bytes
// no option does. diff and undo take the level too.
TEST(PackLevels, EveryLevelAppliesAndTheDefaultIsUnchanged) {
    // Makes the same patch at six settings, applies each to a fresh copy of inst and compares the
    // patches with one another; then does diff and undo at two further levels, and last tries
    // words that are no level.
    mktest::TempDir world;
    const std::filesystem::path src = world.path() / "src";
    std::filesystem::create_directories(src / "doc");
    std::filesystem::create_directories(world.path() / "inst");
    mktest::WriteFile(src / "REF", mktest::TextLike(5000, 1));
    mktest::WriteFile(src / "doc" / "a.txt", mktest::TextLike(300000, 2));
    mktest::WriteFile(src / "doc" / "b.txt", mktest::TextLike(20000, 3));
    mktest::WriteFile(src / "top.txt", mktest::TextLike(70000, 4));
    // Made with the same arguments as src/REF, so the bytes are the same and the patch accepts
    // inst. REF is the one file inst has, which means that doc and top.txt can come from the patch
    // alone.
    mktest::WriteFile(world.path() / "inst" / "REF", mktest::TextLike(5000, 1));
    // The first entry gives no option and is later compared with -15. Level 9 is written in the
    // long form, so that both spellings are tried.
    const struct {
        const char* name;
        const char* option;
    } levels[] = {
        {"none", ""}, {"1", "-1"}, {"3", "-3"}, {"9", "--level 9"}, {"15", "-15"}, {"19", "-19"},
    };
    std::map<std::string, mktest::Bytes> patches;
    for (const auto& level : levels) {
        const std::string patch = std::string("p") + level.name + ".mpk";
        const std::string into = std::string("t") + level.name;
        // Runs in src so that names are stored relative to it, and -R keeps doc as a folder
        // instead of unpacking its files flat. Each level gets its own copy of inst, as a copy
        // that was already patched would hide files a later patch failed to write.
        const mktest::RunResult r =
            RunIn(world.path(), std::string("cd src && mendpack patch -q ") + level.option +
                                    " -R -r REF -o ../" + patch + " doc top.txt && cd .. && " +
                                    "cp -r inst " + into + " && mendkit -C " + into + " " + patch);
        // Fatal, since the comparisons after the loop need all six patches; going on without one
        // would compare against an empty entry of the map.
        ASSERT_EQ(r.status, 0) << level.option << "\n" << r.out << r.err;
        // inst started with REF alone, so being equal to src as a whole tree means that doc and
        // top.txt arrived with the right content and in the right folder, and that nothing else
        // was left there.
        EXPECT_EQ(mktest::Snapshot(world.path() / into), mktest::Snapshot(src)) << level.option;
        patches[level.name] = mktest::ReadFile(world.path() / patch);
    }
    // Compares the bytes, not just the sizes. The two patches come from separate runs, so this
    // also requires that the same input gives the same patch each time.
    EXPECT_EQ(patches["15"], patches["none"]);
    // Neighbouring levels may come out equal in size, so these three allow a tie. The strict
    // comparison of 1 with 19 below makes sure that the option has an effect at all: if the level
    // were ignored, the sizes would be equal and the first three would still pass.
    EXPECT_GE(patches["1"].size(), patches["3"].size());
    EXPECT_GE(patches["3"].size(), patches["9"].size());
    EXPECT_GE(patches["9"].size(), patches["19"].size());
    EXPECT_GT(patches["1"].size(), patches["19"].size());

    // diff at -1 and the undo of its patch at -19; the undo gives back what was there.
    const mktest::RunResult r =
        RunIn(world.path(),
              "cp -r inst old && mendpack diff -q -1 -r REF -o d.mpk old src && cp -r inst t && "
              "cd t && mendpack undo -q -19 ../d.mpk -o ../u.mpk && mendkit ../d.mpk && "
              "mendkit ../u.mpk");
    // The undo patch is made in t before d.mpk is applied, because it has to take the old state
    // from the files there. The steps are chained, so a failure in diff, undo or either mendkit
    // run ends up in this status.
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // t began as a copy of inst, which has neither doc nor top.txt. The two agree only if the undo
    // takes away again what d.mpk created.
    EXPECT_EQ(mktest::Snapshot(world.path() / "t"), mktest::Snapshot(world.path() / "inst"));
    // Not a level: the word is left to the parser, which refuses it.
    for (const char* word : {"-0", "-20", "--level 20"}) {
        // Run in src, where REF and top.txt exist, so the level is the one thing wrong with the
        // command. The levels used above reach from 1 to 19; -0 and -20 lie just outside on either
        // side, and --level 20 tries the long form.
        const mktest::RunResult bad =
            RunIn(src, std::string("mendpack patch -q ") + word + " -r REF -o ../bad.mpk top.txt");
        // Requires a refusal but no particular status.
        EXPECT_NE(bad.status, 0) << word;
    }
}

// The bash completion offers what mendpack takes, read from its help, and file names.
TEST(PackCompletion, OffersSubcommandsOptionsAndFiles) {
    // Calls the completion function outside an interactive shell. The script written below sets
    // what bash would set: COMP_WORDS to its arguments and COMP_CWORD to the index of the last
    // one, then calls the function named _ plus the first word and prints COMPREPLY. For "mendpack
    // test --j" there are 3 arguments, so COMP_CWORD is 2 and --j is the word being completed.
    mktest::TempDir world;
    // The names are chosen for the cases below: "fi" has fix.mpk as its match, and out is the
    // folder to offer after -C.
    WriteText(world.path() / "fix.mpk", "x");
    std::filesystem::create_directories(world.path() / "out");
    // complete WORDS...: what the completion offers for the last word, one a line.
    WriteText(world.path() / "complete.sh",
              std::string("source '") + MENDKIT_COMPLETION +
                  "'\nCOMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1))\n"
                  "_$1; printf '%s\\n' \"${COMPREPLY[@]}\"\n");
    // The offers are searched for as part of the output, so further offers do no harm. Where
    // several are listed, as for an empty subcommand, they must come in this order with nothing
    // between them.
    const struct {
        // An empty last word is written as '' because the text goes through the shell: the quotes
        // make it a real, empty argument. Without them the word before it would be the one
        // completed.
        const char* words;  // the command line so far, the last word being completed
        const char* offered;
    } cases[] = {
        {"mendpack l", "list\n"},
        {"mendpack ''", "patch\ndiff\narchive\nlist\ntest\nextract\nundo\n"},
        {"mendpack test --j", "--json\n"},
        {"mendpack patch --files", "--files-from\n"},
        {"mendpack undo --le", "--level\n"},
        {"mendpack diff --level ''", "19\n"},
        {"mendpack archive -q -b", "-b\n"},
        {"mendpack list fi", "fix.mpk\n"},
        {"mendpack extract -C ''", "out\n"},
        {"mendpack sign --p", "--password-file\n"},
        {"mendkit fi", "fix.mpk\n"},
    };
    for (const auto& c : cases) {
        const mktest::RunResult r = RunIn(world.path(), std::string("bash complete.sh ") + c.words);
        EXPECT_EQ(r.status, 0) << c.words << "\n" << r.err;
        EXPECT_NE(r.out.find(c.offered), std::string::npos) << c.words << ":\n" << r.out << r.err;
    }
}

// Runs `command` in `dir` on a pseudo-terminal and returns all it printed there.
std::string RunOnTerminal(const std::string& dir, const std::vector<std::string>& argv) {
    // The parent's end of the terminal. The child gets the other end as standard input, output and
    // error, so what it prints on either output arrives here, mixed together.
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    // The child must not return into the test program, or there would be two copies running the
    // tests. It ends in execv or in _exit, which, unlike exit, skips the exit handlers and
    // buffered output it inherited from the parent.
    if (pid == 0) {
        if (::chdir(dir.c_str()) != 0) ::_exit(127);
        // execv wants an array of char pointers closed by a null pointer. The pointers refer to
        // the strings in argv, which stay alive until the program is replaced, and execv does not
        // write to them, so casting const away does no harm. execv does not search PATH: argv[0]
        // must be a path that still holds after the chdir above.
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    // All output is read before the child is waited for. The other way round, a child that fills
    // the terminal's buffer would wait for a reader while the parent waits for the child.
    std::string all;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) break;  // EIO once the child has gone
        all.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(master);
    // Waiting clears the finished child away. Its status is not passed on; callers judge by the
    // text alone.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A terminal turns each newline into a carriage return and a newline, so callers search for
    // pieces within a line.
    return all;
}

// Progress needs both many files and a terminal. The test tries the two together, then takes away
// one at a time: a single file on a terminal, and the same 210 files with the output captured.
TEST(PackProgress, ShownOnATerminalForManyFiles) {
    mktest::TempDir world;
    std::vector<std::string> argv = {MENDPACK_PROGRAM, "archive", "-o", "many.arc"};
    // Each file holds its own name: 10 names of 2 bytes, 90 of 3 and 110 of 4 make 20 + 270 + 440
    // = 730 bytes. That is less than 1 KiB and is shown as "1 KiB of 1 KiB" below; a different
    // count or content may change that text.
    for (int i = 0; i < 210; ++i) {
        const std::string name = "f" + std::to_string(i);
        WriteText(world.path().string() + "/" + name, name);
        argv.push_back(name);
    }
    const std::string shown = RunOnTerminal(world.path(), argv);
    EXPECT_NE(shown.find("packing ["), std::string::npos) << shown;
    EXPECT_NE(shown.find("100% 1 KiB of 1 KiB"), std::string::npos) << shown;
    EXPECT_NE(shown.find("/s"), std::string::npos) << shown;

    // Few files: nothing on the terminal; many, but not on a terminal: nothing either.
    const std::string few =
        RunOnTerminal(world.path(), {MENDPACK_PROGRAM, "archive", "-o", "few.arc", "f1"});
    // Standard error goes to the same terminal, so an empty result rules out an error message as
    // well as progress.
    EXPECT_EQ(few, "");
    // The same 210 files under another archive name, so that having no terminal is what makes the
    // difference. Here progress would appear in r.err.
    std::string line = "mendpack archive -o many2.arc";
    for (int i = 0; i < 210; ++i) line += " f" + std::to_string(i);
    const mktest::RunResult r = RunIn(world.path(), line);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

}  // namespace
