// Shared pieces of the tests of the queued components' clients (here and in tests/callbacks): a fresh
// machine with the headless desktop, the chapter-10 set-up run from the staging tree, the dialog programs
// run with scripts, and the boxes that the application hosts show later, waited for in the desktop journal.
#pragma once

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// The platform's headers come before the test helpers: <fcntl.h>, which the helpers include, defines
// names (LOCK_WRITE) that the COM headers declare.
#include "base/text.h"
#include "com/com.h"
#include "common/admin_calls.h"
#include "complus/application_host.h"
#include "forms/journal.h"
#include "child_process.h"
#include "journal_view.h"
#include "machine_fixture.h"

namespace trellis::testing {

inline const std::string kOrtavel10 = "Chapter10/Ortavel10/Ortavel10";
inline const std::string kPostwellform = "Chapter10/Postwell/Postwellform/Postwellform";
inline const std::string kTarryform = "Chapter10/Persistence/Tarryform/Tarryform";
inline const std::string kEchoform = "Chapter10/Callbacks/Echoform/Echoform";
inline const std::string kPostwellDll = "Chapter10/Postwell/PostwellComponent/Postwell.dll";
inline const std::string kServerDll = "Chapter10/Callbacks/Server/server.dll";
inline const std::string kCallbackDll = "Chapter10/Callbacks/Callback/callback.dll";
inline const std::string kNumerelleDll = "Chapter10/Persistence/Numerelle/Numerelle.dll";
inline const std::string kRetentiaDll = "Chapter10/Persistence/Retentia/Retentia.dll";
inline const std::string kTarryholdDll = "Chapter10/Persistence/Tarryholde/Tarryhold.dll";

inline const std::string kPostwellApp = "Postwellform (Quarren Dale Ch 10)";
inline const std::string kServerApp = "ServerApp (Quarren Dale Ch 10)";
inline const std::string kCallbackApp = "Echoform(QuarrendaleCh10)";

// A box as the journal has it, with the process that showed it.
struct ShownBox : Box {
    std::string program;
    int pid = 0;
};

// One run of a dialog program: how it ended and what its own process journaled (the records are the
// journal's lines from the run's start on).
struct DialogRun : Shown {
    int pid() const {
        const forms::journal::Record* r = first({}, fromProgram(program));
        return r ? std::stoi(r->get("pid")) : 0;
    }
    std::vector<std::string> ownBoxes() const { return boxTexts(fromProgram(program)); }
    bool windowOpened() const { return first("window-open", fromProgram(program)) != nullptr; }
    std::string program;
};

class QueuedAppsTest : public MachineTest {
protected:
    void SetUp() override { std::ofstream(machine_.dir() + "/desktop.conf") << "desktop = headless\n"; }
    // The hosts that the queued calls started end with the test.
    void TearDown() override {
        for (const complus::RunningApplication& app : complus::runningApplications())
            EXPECT_EQ(complus::shutdownApplication(app.appId), S_OK) << toUtf8(app.name);
    }

    std::string journalFile() const { return machine_.dir() + "/desktop.journal"; }
    size_t journalSize() const { return forms::journal::read(journalFile()).size(); }

    void registerStaged(const std::vector<std::string>& libraries) {
        for (const std::string& library : libraries) {
            ChildResult r = runChild({binPath("regsvr"), stagePath(library)}, machine_.dir(), "regsvr");
            ASSERT_EQ(r.exitCode, 0) << library << ": " << r.err;
        }
    }

    // Ortavel10 from the staging tree: one click configures the queue, the applications and the queued
    // interfaces.
    void runSetup() {
        DialogRun r = runDialog(kOrtavel10, "click CmdAdd\n");
        ASSERT_EQ(r.result.exitCode, 0) << r.result.err;
        ASSERT_EQ(r.ownBoxes(), std::vector<std::string>{"Setup for Chapter 10 complete."});
    }

    // Writes one property of the named application through the administration objects, as a user who
    // changes the set-up's work by hand.
    void setOnApplication(const std::string& name, const char* property, const forms::Variant& value) {
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
        {
            auto catalog = catalogtools::newCatalog();
            auto apps = catalogtools::getCollection(catalog.get(), "Applications");
            catalogtools::populate(apps.get());
            bool found = false;
            for (auto& app : catalogtools::items(apps.get())) {
                if (catalogtools::objectName(app.get()).toString().utf8() != name) continue;
                catalogtools::setValue(app.get(), forms::String(property), value);
                found = true;
            }
            EXPECT_TRUE(found) << name;
            catalogtools::saveChanges(apps.get());
        }
        CoUninitialize();
    }

    // Runs the staged program headless with the script, from the machine directory.
    DialogRun runDialog(const std::string& staged, const std::string& script) {
        std::string tag = "dialog" + std::to_string(runs_++);
        std::string file = machine_.dir() + "/" + tag + ".script";
        std::ofstream(file) << script;
        size_t before = journalSize();
        DialogRun run;
        run.program = staged.substr(staged.rfind('/') + 1);
        run.result = runChild({stagePath(staged), "--desktop=headless", "--script=" + file}, machine_.dir(), tag);
        run.records = forms::journal::read(journalFile(), before);
        return run;
    }

    // The boxes of the journal from line `from` on.
    std::vector<ShownBox> boxesSince(size_t from) const {
        std::vector<ShownBox> out;
        for (const auto& r : forms::journal::read(journalFile(), from))
            if (r.kind() == "box")
                out.push_back({{r.get("title"), r.get("text")}, r.get("program"), std::stoi(r.get("pid"))});
        return out;
    }

    // Waits (bounded) until `count` boxes of application hosts have been shown since line `from`; returns
    // the hosts' boxes seen by then, in order.
    std::vector<ShownBox> waitForHostBoxes(size_t from, size_t count) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            std::vector<ShownBox> hosts;
            for (const ShownBox& b : boxesSince(from))
                if (b.program == "apphost") hosts.push_back(b);
            if (hosts.size() >= count || std::chrono::steady_clock::now() > deadline) return hosts;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // The application that the host process serves, by the machine's table of running hosts.
    static std::string applicationOf(int pid) {
        for (const complus::RunningApplication& app : complus::runningApplications())
            if (app.processId == pid) return toUtf8(app.name);
        return "<no application>";
    }

    int runs_ = 0;
};

}  // namespace trellis::testing
