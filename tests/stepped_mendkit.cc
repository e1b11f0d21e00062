// mendkit with its steps watched, for the tests only (never installed): the driver of
// tool/mendkit.cc behind a main that registers a step hook. The environment tells it what to
// do:
//   MENDKIT_TEST_STOP_AT=N     SIGKILL itself just before its Nth step (counted from 1)
//   MENDKIT_TEST_STEPS=FILE    append one line per step taken to FILE: its number, kind and
//                              names ("7 rename ./.mendkit-Ab12Cd ./A.TXT")
//   MENDKIT_TEST_SNAPSHOTS=DIR before each step, DIR/N holds the installation as it stands, as
//                              hard links (cp -al), so that files keep their inodes
//   MENDKIT_TEST_ON=KIND       with MENDKIT_TEST_RUN=COMMAND: run COMMAND with /bin/sh at the
//                              first step of that kind (e.g. "checked"), then go on
//   MENDKIT_TEST_RUN_AT=N      with MENDKIT_TEST_RUN=COMMAND: run COMMAND just before the Nth
//                              step, whatever its kind, then go on
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/steps.h"

int MendkitMain(int argc, char** argv);

namespace {

long stopAt = 0;
long runAt = 0;
long taken = 0;
const char* stepsFile = nullptr;
const char* onKind = nullptr;
const char* runCommand = nullptr;
const char* snapshots = nullptr;

void Watch(const char* step, const char* name, const char* newName) {
    ++taken;
    if (stepsFile != nullptr) {
        if (std::FILE* f = std::fopen(stepsFile, "a")) {
            std::fprintf(f, "%ld %s %s %s\n", taken, step, name[0] ? name : "-", newName[0] ? newName : "-");
            std::fclose(f);
        }
    }
    if (snapshots != nullptr) {
        const std::string command = std::string("cp -al . '") + snapshots + "/" + std::to_string(taken) + "'";
        if (std::system(command.c_str()) != 0) std::fprintf(stderr, "stepped: snapshot failed\n");
    }
    if (onKind != nullptr && runCommand != nullptr && std::strcmp(step, onKind) == 0) {
        onKind = nullptr;
        if (std::system(runCommand) != 0) std::fprintf(stderr, "stepped: command failed\n");
    }
    if (runAt > 0 && taken == runAt && runCommand != nullptr) {
        if (std::system(runCommand) != 0) std::fprintf(stderr, "stepped: command failed\n");
    }
    if (stopAt > 0 && taken == stopAt) ::kill(::getpid(), SIGKILL);
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* n = std::getenv("MENDKIT_TEST_STOP_AT")) stopAt = std::atol(n);
    if (const char* n = std::getenv("MENDKIT_TEST_RUN_AT")) runAt = std::atol(n);
    stepsFile = std::getenv("MENDKIT_TEST_STEPS");
    onKind = std::getenv("MENDKIT_TEST_ON");
    runCommand = std::getenv("MENDKIT_TEST_RUN");
    snapshots = std::getenv("MENDKIT_TEST_SNAPSHOTS");
    platform::SetStepHook(Watch);
    return MendkitMain(argc, argv);
}
