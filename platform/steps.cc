#include "platform/steps.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace platform {
namespace {

StepHook hook = nullptr;
// Steps may be taken side by side (the cleaning of a commit); the hook sees one at a time.
std::mutex hookMutex;

}  // namespace

void SetStepHook(StepHook h) { hook = h; }

void Step(const char* step, const std::string& name, const std::string& newName) {
    if (hook == nullptr) return;
    const std::lock_guard<std::mutex> one(hookMutex);
    hook(step, name.c_str(), newName.c_str());
}

bool StepRename(const std::string& from, const std::string& to) {
    Step("rename", from, to);
    return std::rename(from.c_str(), to.c_str()) == 0;
}

bool StepLink(const std::string& existing, const std::string& newName) {
    Step("link", existing, newName);
    return ::linkat(AT_FDCWD, existing.c_str(), AT_FDCWD, newName.c_str(), 0) == 0;
}

bool StepUnlink(const std::string& path) {
    Step("unlink", path);
    return ::unlink(path.c_str()) == 0;
}

}  // namespace platform
