// Running a dialog program: the run time takes its own options off the command line (as toolkits do),
// fixes the locale, enters a single-threaded apartment on the window thread, creates the form, loads it,
// shows it and runs the desktop's loop:
//
//     int main(int argc, char** argv) { return trellis::forms::runProgram<TallyonForm>(argc, argv); }
//
// Options: --desktop=headless|qt, --script=<file> (the headless desktop's script). Both are removed from
// argv before the program sees it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "forms/desktop.h"
#include "forms/form.h"

namespace trellis::forms {

struct ProgramOptions {
    std::string desktop;  // "", "headless" or "qt"
    std::string script;   // path of the headless script, or ""
};

// Takes --desktop= and --script= off argv (argc is lowered) and returns them.
ProgramOptions takeProgramOptions(int& argc, char** argv);

// Starts the run time for a program: locale, apartment, desktop. Called by runProgram.
void startProgram(int& argc, char** argv);
// The options the program was started with.
const ProgramOptions& programOptions();

// Creates the form with `make`, loads it, shows it and runs the desktop's loop; the exit code: 0 after
// the window closed or End, 1 after the run time's report of an unhandled error.
int runForm(const std::function<std::unique_ptr<Form>()>& make);

template <class F>
int runProgram(int argc, char** argv) {
    startProgram(argc, argv);
    return runForm([] { return std::unique_ptr<Form>(new F()); });
}

// Shows the run time's box for an unhandled error and ends the program (exit code 1).
[[noreturn]] void reportUnhandledError(const RuntimeError& error);

// Ends the program: quits the desktop's loop with the exit code (used by End and the error report).
void endProgram(int exitCode, const char* reason);
bool programEnding();

}  // namespace trellis::forms
