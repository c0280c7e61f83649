// Shared steps of the forms tests: registering the calculators with regsvr and running Tallyform with a
// script on the fresh machine of the test.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "forms/journal.h"
#include "journal_view.h"
#include "machine_fixture.h"

namespace trellis::testing {

inline const std::string kTallyon = "Chapter1/Tallyon/Cpp/Tallyon.dll";
inline const std::string kTallyvex = "Chapter1/Tallyon/VB/Tallyvex.dll";
inline const std::string kTallyform = "Chapter1/Tallyform/Tallyform";

inline int regsvr(const std::string& dir, const std::string& staged, bool unregister = false) {
    std::vector<std::string> argv = {binPath("regsvr")};
    if (unregister) argv.push_back("/u");
    argv.push_back(stagePath(staged));
    return runChild(argv, dir, "regsvr").exitCode;
}

// Runs Tallyform with the script on the given desktop; returns its exit code.
inline ChildResult runTallyform(const std::string& dir, const std::string& script, const std::string& desktop = "headless") {
    std::string path = dir + "/tallyform-script.txt";
    std::ofstream(path) << script;
    return runChild({stagePath(kTallyform), "--desktop=" + desktop, "--script=" + path}, dir, "tallyform");
}

inline std::vector<forms::journal::Record> journalOf(const std::string& dir) {
    return forms::journal::read(dir + "/desktop.journal");
}

inline std::vector<std::string> boxTexts(const std::string& dir) { return texts(boxesOf(journalOf(dir))); }

}  // namespace trellis::testing
