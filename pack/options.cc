/*
 * Declares command-line options on CLI11 commands, each helper binding an option to a variable of
 * the caller that the parser fills later, so those variables must outlive the parse. The verbosity
 * and the message stream are kept here instead, for the whole process, and read through their
 * accessors. LevelWordsAsOptions belongs before the parse, since it rewrites the raw words;
 * ReadNameList belongs after it, on list names such as -T collects.
 */
#include "pack/options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string_view>

#include "pack/common.h"

namespace mendpack {
namespace {

Verbosity verbosity = Verbosity::kNormal;
std::FILE* messages = stdout;

}  // namespace

Verbosity CurrentVerbosity() { return verbosity; }
std::FILE* MessageStream() { return messages; }
// Nothing here switches back, and a stream taken from MessageStream earlier stays what it was, so
// this has to come before the first message.
void SendMessagesToStandardError() { messages = stderr; }

// Each callback runs as its flag is parsed, not after the whole line, so with both -q and -v the
// later one wins.
void AddVerbosityOptions(CLI::App* command) {
    command
        ->add_flag_callback(
            "-q,--quiet", [] { verbosity = Verbosity::kQuiet; },
            "print nothing but errors: no warnings, no progress, no summary")
        ->trigger_on_parse();
    command
        ->add_flag_callback(
            "-v,--verbose", [] { verbosity = Verbosity::kVerbose; },
            "also say what is done with every file")
        ->trigger_on_parse();
}

void AddOutputOption(CLI::App* command, std::string& output, const std::string& what) {
    command->add_option("-o,--output", output, what + " to write ('-': standard output)")
        ->required();
}

void AddJsonOption(CLI::App* command, bool& json) {
    command->add_flag("--json", json, "print JSON");
}

void AddSignOption(CLI::App* command, std::string& keyPath, std::string& passwordFile) {
    CLI::Option* sign =
        command->add_option("--sign", keyPath,
                            "sign the output with this secret key (NAME.key, as keygen or "
                            "minisign writes it; its group and others may not read it)");
    // --password-file without --sign is a parse error here; AddPasswordFileOption returns the
    // option so that a caller can add such a rule.
    AddPasswordFileOption(command, passwordFile)->needs(sign);
}

CLI::Option* AddPasswordFileOption(CLI::App* command, std::string& passwordFile) {
    return command->add_option("--password-file", passwordFile,
                               "the password of an encrypted secret key: the first line of this "
                               "file (its group and others may not read it), not asked on the "
                               "terminal");
}

void AddOutsideLinksOption(CLI::App* command, bool& allow) {
    command->add_flag("--allow-outside-links", allow,
                      "carry symbolic links whose target is absolute or leads out of the "
                      "installation; the patch records it, and mendkit then makes them");
}

void AddInputOptions(CLI::App* command, CreateOptions& options) {
    command->add_option("files", options.files, "files to store ('-' is no file name)");
    // An option bound to a vector would otherwise take the words after it too; with one value for
    // each -T, in "-T list a.txt" the name a.txt stays an operand.
    command->add_option("-T,--files-from", options.lists,
                        "read the names of files to store from this file, one a line "
                        "('-': standard input)")
        ->allow_extra_args(false);
    command->add_flag("-b,--base-names", options.baseNames,
                      "store every file under its base name, without its folders");
    // excludes looks "-b" up by name at once, so -b must have been added before this.
    command->add_flag("-R,--tree", options.tree,
                      "store folders given as trees: every file and folder in them under its "
                      "path, unpacked in its folder, with its mode and time")
        ->excludes("-b");
    AddCompressionOptions(command, options);
}

void AddReferenceOption(CLI::App* command, std::vector<std::string>& references,
                        const std::string& what) {
    command->add_option("-r,--reference", references, what)->required()->allow_extra_args(false);
}

void AddCompressionOptions(CLI::App* command, CreateOptions& options) {
    command->add_option("-j,--threads", options.threads,
                        "compressing threads (0, the default: one per processor but one; never "
                        "more than the processors, at most 32)");
    // The "!" makes the flag store false when given; without it options.dictionary keeps the value
    // it came with.
    command->add_flag("!--no-dictionary", options.dictionary,
                      "write no dictionary, even where one would make the file smaller");
    AddLevelOption(command, options.level);
}

// The range is checked only for a level that was given, so 0 can stand for "not given" although
// --level 0 is refused.
void AddLevelOption(CLI::App* command, int& level) {
    command
        ->add_option("--level", level,
                     "zstd level of the blocks, 1 (fastest) to 19 (smallest); also written -1 "
                     "to -19 (default: 15, with a dictionary's short blocks at most 10)")
        ->check(CLI::Range(1, 19));
}

// Works only when the subcommand is the first word after the program name; otherwise the words
// come back unchanged.
std::vector<std::string> LevelWordsAsOptions(int argc, char** argv) {
    std::vector<std::string> words(argv, argv + argc);
    static constexpr std::string_view kCommands[] = {"patch", "archive", "diff", "undo"};
    if (words.size() < 2 ||
        std::find(std::begin(kCommands), std::end(kCommands), words[1]) == std::end(kCommands))
        return words;
    // Options whose value is the next word, as these commands spell them.
    static constexpr std::string_view kLongWithValue[] = {
        "--output", "--reference",     "--files-from", "--threads",
        "--sign",   "--password-file", "--level"};
    // For a group such as -qo the last letter decides, so the word after it is a value, while
    // -o=FILE already holds its own. Long names must match in full: --level=3 is not in the list
    // and takes no further word.
    const auto takesValue = [](std::string_view word) {
        if (word.size() < 2 || word[0] != '-') return false;
        if (word[1] == '-')
            return std::find(std::begin(kLongWithValue), std::end(kLongWithValue), word) !=
                   std::end(kLongWithValue);
        // A short option, alone or last of a group: -o, -r, -T and -j take a value.
        return word.find('=') == std::string_view::npos &&
               std::string_view("orTj").find(word.back()) != std::string_view::npos;
    };
    for (std::size_t i = 2; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "--") break;
        if (takesValue(words[i - 1])) continue;
        // Lets through a dash and one or two characters, the first from 1 to 9, so -0 and -q stay
        // as they are.
        if (word.size() < 2 || word.size() > 3 || word[0] != '-' || word[1] < '1' || word[1] > '9')
            continue;
        // Three characters must be -10 to -19: -20 fails on its first digit and -1x on its second.
        if (word.size() == 3 && (word[1] != '1' || word[2] < '0' || word[2] > '9')) continue;
        // "-19" becomes "--level=19", one word, so the count and order of the words do not change.
        words[i] = "--level=" + word.substr(1);
    }
    return words;
}

bool ReadNameList(const std::string& list, std::vector<std::string>* names) {
    std::ifstream file;
    std::istream* in = &std::cin;
    if (list != "-") {
        file.open(list, std::ios::binary);
        if (!file) {
            Fail(list, std::strerror(errno));
            return false;
        }
        in = &file;
    }
    std::string line;
    // A last line without a line end is still delivered. A line holding only a carriage return
    // becomes empty and is skipped like other empty lines.
    while (std::getline(*in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) names->push_back(line);
    }
    // Reaching the end sets the fail state as well, so only bad() tells a real read error. Names
    // appended before the error stay in `names`.
    if (in->bad()) {
        Fail(list == "-" ? "standard input" : list, "cannot read the list of names");
        return false;
    }
    return true;
}

}  // namespace mendpack
