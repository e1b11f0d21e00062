// The steps of staging and committing that change what a crash leaves behind: every sync,
// journal write, link, rename and removal goes through here. A program may register a hook
// that sees each step just before it is taken; the programs that are installed register none.
#pragma once

#include <string>

namespace platform {

// Called with the step's kind ("sync", "journal", "link", "rename", "unlink", "checked") and
// the names it acts on (a rename's or link's source and new name; the file removed or
// created; empty when none). Steps taken side by side reach the hook one at a time.
using StepHook = void (*)(const char* step, const char* name, const char* newName);
void SetStepHook(StepHook hook);
// Tells the hook, if any, that `step` is about to be taken.
void Step(const char* step, const std::string& name = {}, const std::string& newName = {});

// rename(2), link(2) (never following a symbolic link) and unlink(2), each one step.
bool StepRename(const std::string& from, const std::string& to);
bool StepLink(const std::string& existing, const std::string& newName);
bool StepUnlink(const std::string& path);

}  // namespace platform
