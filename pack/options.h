// The options every mendpack subcommand shares, with one meaning for each short option:
//
//   -h --help        -q --quiet       -v --verbose      -o --output FILE ('-': standard output)
//   -r --reference   -j --threads N   -T --files-from FILE ('-': standard input)
//   -b --base-names  -C --directory   -i --install DIR  --json   --no-dictionary
//   -1 ... -19 --level N (the zstd level of the blocks written)
//   -k --key FILE (the key a command works with: a public key to verify, a secret key to sign)
//   --sign FILE (a secret key)        --password-file FILE
//
// A new subcommand adds what it needs with one call each.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "pack/commands.h"

// The command line is parsed with CLI11, which only the files that build it include.
namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace mendpack {

// How much a run says besides its errors.
enum class Verbosity { kQuiet, kNormal, kVerbose };
Verbosity CurrentVerbosity();
inline bool Quiet() { return CurrentVerbosity() == Verbosity::kQuiet; }
inline bool Verbose() { return CurrentVerbosity() == Verbosity::kVerbose; }

// Where messages that are not the command's product go: standard output, or standard error
// while standard output carries a patch or archive ("-o -").
std::FILE* MessageStream();
void SendMessagesToStandardError();

// -q and -v. Every subcommand calls it.
void AddVerbosityOptions(CLI::App* command);
// -o FILE, required; '-' writes to standard output.
void AddOutputOption(CLI::App* command, std::string& output, const std::string& what);
// --json.
void AddJsonOption(CLI::App* command, bool& json);
// What every command that builds a patch or archive takes: the files (as operands and with
// -T), -b, and the compression options.
void AddInputOptions(CLI::App* command, CreateOptions& options);
// --sign KEY and --password-file FILE: every command that writes a patch or archive signs it
// with that secret key, an encrypted one opened with the password in that file.
void AddSignOption(CLI::App* command, std::string& keyPath, std::string& passwordFile);
// --password-file FILE alone, for a command whose secret key is given otherwise.
CLI::Option* AddPasswordFileOption(CLI::App* command, std::string& passwordFile);
// --allow-outside-links: links whose target is absolute or leads out of the installation.
void AddOutsideLinksOption(CLI::App* command, bool& allow);
// -j, --no-dictionary and the level.
void AddCompressionOptions(CLI::App* command, CreateOptions& options);
// --level N, 1 to 19, the zstd level of the blocks written (`level` stays 0, the library's
// default, without it). -1 to -19 say the same: see LevelWordsAsOptions.
void AddLevelOption(CLI::App* command, int& level);
// The command line with every word -1 to -19 of patch, archive, diff and undo written as
// --level=N, which the parser takes (it would read -19 as -1 with the value 9). A word that is
// the value of the option before it, or follows "--", is left alone.
std::vector<std::string> LevelWordsAsOptions(int argc, char** argv);
// -r REF, one to three, required; `what` says what the first one names.
void AddReferenceOption(CLI::App* command, std::vector<std::string>& references,
                        const std::string& what);

// Reads names, one per line (a carriage return before the line end is dropped, empty lines
// are passed over), from `list` ('-': standard input) and appends them to `names`. False,
// with the error printed, when the list cannot be read.
bool ReadNameList(const std::string& list, std::vector<std::string>* names);

}  // namespace mendpack
