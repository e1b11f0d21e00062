#include "pack/options.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>

#include "pack/common.h"

namespace mendpack {
namespace {

Verbosity verbosity = Verbosity::kNormal;
std::FILE* messages = stdout;

}  // namespace

Verbosity CurrentVerbosity() { return verbosity; }
std::FILE* MessageStream() { return messages; }
void SendMessagesToStandardError() { messages = stderr; }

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
    command->add_option("-T,--files-from", options.lists,
                        "read the names of files to store from this file, one a line "
                        "('-': standard input)")
        ->allow_extra_args(false);
    command->add_flag("-b,--base-names", options.baseNames,
                      "store every file under its base name, without its folders");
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
    command->add_flag("!--no-dictionary", options.dictionary,
                      "write no dictionary, even where one would make the file smaller");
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
    while (std::getline(*in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) names->push_back(line);
    }
    if (in->bad()) {
        Fail(list == "-" ? "standard input" : list, "cannot read the list of names");
        return false;
    }
    return true;
}

}  // namespace mendpack
