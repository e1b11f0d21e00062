// patch and archive: building a patch file or a plain archive from host files.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>

#include "commands.h"
#include "common.h"
#include "progress.h"

namespace mendpack {
namespace {

std::string Folded(std::string_view name) {
    std::string out(name);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
}

struct Input {
    std::string host;
    std::string stored;
    std::uint64_t size = 0;
};

// Checks every input before anything is written: readable regular files, names that can be
// stored, no two that unpack onto the same name (compared as the system compares names).
bool CheckInputs(const std::vector<std::string>& files, std::vector<Input>* inputs) {
    std::map<std::string, std::string> byBase;
    for (const std::string& file : files) {
        Input in;
        in.host = file;
        if (!ToStoredName(file, &in.stored)) {
            Fail(file, "names with backslashes cannot be stored");
            return false;
        }
        if (in.stored.size() > NAME_MAX_STORED) {
            Fail(file, "name longer than " + std::to_string(NAME_MAX_STORED) + " characters");
            return false;
        }
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0 || ::access(file.c_str(), R_OK) != 0) {
            Fail(file, std::strerror(errno));
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            Fail(file, "not a regular file");
            return false;
        }
        if (auto [it, fresh] = byBase.emplace(Folded(BaseName(in.stored)), file); !fresh) {
            Fail(file, "would unpack onto the same name as " + it->second);
            return false;
        }
        in.size = static_cast<std::uint64_t>(st.st_size);
        inputs->push_back(std::move(in));
    }
    return true;
}

struct AddState {
    const std::vector<Input>* inputs;
    Progress* progress;
    std::uint64_t done = 0;
    std::size_t failed = SIZE_MAX;  // the input that could not be added
};

int OnFileAdded(std::size_t index, int added, void* context) {
    auto* state = static_cast<AddState*>(context);
    if (added == 0) {
        state->failed = index;
        return 0;
    }
    state->done += (*state->inputs)[index].size;
    state->progress->Update(state->done);
    return 1;
}

// Writes the dictionary (when one pays) and every input into the archive open for writing.
int AddAll(const CreateOptions& opt, const std::vector<Input>& inputs, PendingOutput& out) {
    const std::string& output = opt.output;
    std::vector<const char*> names;
    names.reserve(inputs.size());
    for (const Input& in : inputs) names.push_back(in.stored.c_str());

    if (opt.dictionary) {
        std::vector<std::uint8_t> dictionary(ARC_MAX_DICTIONARY);
        std::size_t size = 0;
        if (ArcTrainDictionary(names.data(), names.size(), dictionary.data(), dictionary.size(),
                               &size) == 1 &&
            ArcAddDictionary(dictionary.data(), size) != 1) {
            ArcClose();
            return Fail(output, "cannot write");
        }
    }

    std::uint64_t total = 0;
    for (const Input& in : inputs) total += in.size;
    Progress progress("packing", total, inputs.size());
    AddState state{&inputs, &progress};
    const int added = ArcAddFiles(names.data(), names.size(), opt.threads, OnFileAdded, &state);
    progress.Finish();
    if (added != 1) {
        ArcClose();
        if (state.failed < inputs.size()) {
            const Input& in = inputs[state.failed];
            if (::access(in.host.c_str(), R_OK) != 0) return Fail(in.host, std::strerror(errno));
            return Fail(output, "cannot write (adding " + in.host + ")");
        }
        return Fail(output, "cannot write");
    }
    if (ArcClose() != 1) return Fail(output, "cannot write");
    if (!out.Commit()) return Fail(output, std::strerror(errno));
    return kExitOk;
}

bool CheckOutput(const std::string& output) {
    if (output.find('\\') != std::string::npos) {
        Fail(output, "names with backslashes cannot be used");
        return false;
    }
    return true;
}

}  // namespace

int CreatePatch(const CreateOptions& opt) {
    if (opt.references.empty() || opt.references.size() > 3)
        return Fail(opt.output, "give one to three reference files");
    std::vector<std::string> refs;
    for (const std::string& ref : opt.references) {
        std::string name;
        if (!ToStoredName(ref, &name)) return Fail(ref, "names with backslashes cannot be stored");
        struct stat st {};
        if (::stat(ref.c_str(), &st) != 0 || ::access(ref.c_str(), R_OK) != 0)
            return Fail(ref, std::string("cannot read reference file: ") + std::strerror(errno));
        if (!S_ISREG(st.st_mode)) return Fail(ref, "reference is not a regular file");
        refs.push_back(std::move(name));
    }
    if (refs[0].size() >= REF_PATH_SIZE)
        return Fail(opt.references[0], "reference name longer than 259 characters");
    std::vector<Input> inputs;
    if (!CheckOutput(opt.output) || !CheckInputs(opt.files, &inputs)) return kExitFailed;

    PendingOutput out(opt.output);
    if (!out.Reserve()) return Fail(opt.output, std::strerror(errno));
    const auto ref = [&](std::size_t i) { return i < refs.size() ? refs[i].c_str() : nullptr; };
    switch (ArcOpenPatch(out.Os2Temp().c_str(), ARC_CREATE, ref(0), ref(1), ref(2))) {
        case PATCH_OK:
            break;
        case PATCH_ERR_INCOMPLETE:
            return Fail(opt.references[0], "cannot read reference file");
        default:
            return Fail(opt.output, "cannot write");
    }
    return AddAll(opt, inputs, out);
}

int CreateArchive(const CreateOptions& opt) {
    std::vector<Input> inputs;
    if (!CheckOutput(opt.output) || !CheckInputs(opt.files, &inputs)) return kExitFailed;
    PendingOutput out(opt.output);
    if (!out.Reserve()) return Fail(opt.output, std::strerror(errno));
    if (ArcOpen(out.Os2Temp().c_str(), ARC_CREATE) != 1) return Fail(opt.output, "cannot write");
    return AddAll(opt, inputs, out);
}

}  // namespace mendpack
