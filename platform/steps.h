// The steps of staging and committing that change what a crash leaves behind: every sync,
// journal write, link, rename and removal goes through here. A program may register a hook
// that sees each step just before it is taken; the programs that are installed register none.
#pragma once

#include <string>

namespace platform {

// Called with the step's kind ("sync", "journal", "link", "rename", "unlink", "checked").
using StepHook = void (*)(const char* step);
void SetStepHook(StepHook hook);
// Tells the hook, if any, that `step` is about to be taken.
void Step(const char* step);

// rename(2), link(2) (never following a symbolic link) and unlink(2), each one step.
bool StepRename(const std::string& from, const std::string& to);
bool StepLink(const std::string& existing, const std::string& newName);
bool StepUnlink(const std::string& path);

}  // namespace platform
