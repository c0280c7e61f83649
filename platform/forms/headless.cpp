/*
 * Runs a form program from a text script, with no display, and answers its message boxes. run()
 * handles the waiting events and hands over to runScript, which takes the lines in order through
 * step and lets events run between them; a failing step throws EndScript, which unwinds to
 * runScript and ends the program. Box answers come from the script's own queue, then from an
 * answer file shared between processes, then from the box's default. The list of open forms is the
 * common state: steps act on the form at its back, and the script stops once the list is empty.
 */
#include "forms/headless.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "forms/app.h"
#include "forms/journal.h"
#include "forms/runtime.h"
#include "kernel/machine.h"

namespace trellis::forms {
namespace {

// Thrown by fail and caught in runScript, so a step nested in a wait loop leaves through one path
// with its exit code.
struct EndScript {
    int code;
};

// An escaped character other than n, r or t stands for itself, so a doubled backslash yields one;
// a lone backslash at the end of the text is kept.
std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 >= s.size()) {
            out += s[i];
            continue;
        }
        char e = s[++i];
        out += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
    }
    return out;
}

// Splits off the first word; `rest` is what follows the blank after it.
std::string word(std::string s, std::string& rest) {
    // s is a copy, which is what lets callers pass the same string as source and rest, as in
    // word(rest, rest).
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) {
        rest.clear();
        return {};
    }
    size_t e = s.find_first_of(" \t", b);
    if (e == std::string::npos) {
        rest.clear();
        return s.substr(b);
    }
    // Exactly one blank is dropped, so further blanks belong to the text: "Text1  hi" with two
    // blanks gives "Text1" and leaves " hi".
    rest = s.substr(e + 1);
    return s.substr(b, e - b);
}

std::string trimRight(std::string s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
    return s;
}

std::string journalFile() {
    try {
        return journal::path();
    } catch (...) {
        return {};
    }
}

// Counts 0 when the journal cannot be opened, so a wait then starts from the journal's beginning.
size_t journalLines() {
    std::ifstream in(journalFile());
    size_t n = 0;
    std::string line;
    while (std::getline(in, line)) ++n;
    return n;
}

}  // namespace

int32_t takeMachineAnswer() {
    std::string file;
    try {
        file = machine::path("desktop.answers");
    } catch (...) {
        return 0;
    }
    // Opened without O_CREAT: when no answer was ever left there is no file, and the result is 0.
    int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return 0;
    int32_t answer = 0;
    // The exclusive lock spans both the read and the rewrite; without it two processes could take
    // the same answer.
    if (flock(fd, LOCK_EX) == 0) {
        std::string content;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) content.append(buf, size_t(n));
        std::istringstream in(content);
        std::string line, rest;
        std::vector<std::string> lines;
        while (std::getline(in, line)) lines.push_back(line);
        // Lines that name no answer are used up along with the one taken. With "Yes" and "No" in
        // the file, Yes is returned and "No" is written back.
        size_t used = 0;
        while (used < lines.size() && !answer) answer = boxAnswerFromName(trimRight(lines[used++]));
        std::string left;
        for (size_t i = used; i < lines.size(); ++i) left += lines[i] + "\n";
        // The file is rewritten in place, not replaced, because a process waiting for the lock
        // already holds this same file open.
        if (ftruncate(fd, 0) == 0 && lseek(fd, 0, SEEK_SET) == 0) {
            ssize_t w = ::write(fd, left.data(), left.size());
            (void)w;
        }
        flock(fd, LOCK_UN);
    }
    ::close(fd);
    return answer;
}

void addMachineAnswer(int32_t answer) {
    int fd = ::open(machine::path("desktop.answers").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // Keeps the new line from landing between another process's read and its truncation, where it
    // would be lost.
    flock(fd, LOCK_EX);
    std::string line = boxAnswerName(answer) + "\n";
    ssize_t w = ::write(fd, line.data(), line.size());
    (void)w;
    flock(fd, LOCK_UN);
    ::close(fd);
}

ScriptedDesktop::ScriptedDesktop(const std::string& scriptPath) : scriptPath_(scriptPath) {
    // An empty path means no script: boxes can still be answered from the machine's file or by
    // default.
    if (scriptPath.empty()) return;
    std::ifstream in(scriptPath);
    if (!in) {
        std::fprintf(stderr, "forms: cannot read the script %s\n", scriptPath.c_str());
        std::exit(2);
    }
    std::string line;
    while (std::getline(in, line)) script_.push_back(trimRight(line));
}

int32_t ScriptedDesktop::scriptedAnswer(std::string& answeredBy) {
    {
        // The lock covers the queue alone and is released before the machine's file is consulted,
        // since that may block on another process.
        std::lock_guard lock(answersMutex_);
        if (!answers_.empty()) {
            int32_t answer = answers_.front();
            answers_.pop_front();
            answeredBy = "script";
            return answer;
        }
    }
    int32_t answer = takeMachineAnswer();
    if (answer) answeredBy = "machine";
    return answer;
}

int32_t HeadlessDesktop::messageBox(const BoxRequest& box, std::string& answeredBy) {
    int32_t answer = scriptedAnswer(answeredBy);
    if (!answer) {
        answer = defaultBoxAnswer(box.style);
        answeredBy = "default";
    }
    return answer;
}

void HeadlessDesktop::quit(int exitCode) {
    // Sets flags and returns; the loops in pumpFor, runScript and run test them and wind down.
    quitting_ = true;
    exitCode_ = exitCode;
}

void HeadlessDesktop::doEvents() {
    runPostedTasks();
    runDoEventsHooks();
}

void HeadlessDesktop::pumpFor(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Events are handled before the clock is tested, so even a pause of 0 ms gives them one turn.
    while (!quitting_) {
        doEvents();
        auto now = std::chrono::steady_clock::now();
        if (now >= end) break;
        // Waits in slices of at most 20 ms, so that quitting and the hooks are looked at
        // regularly: 50 ms left means about 20, 20 and 10.
        waitForTasks(int(std::min<long>(20, std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count())));
    }
}

void ScriptedDesktop::fail(size_t number, const std::string& message) {
    std::fprintf(stderr, "%s line %zu: %s\n", scriptPath_.c_str(), number, message.c_str());
    // number counts from 1 as an editor does, hence the subtraction.
    journal::write("script", {{"step", script_[number - 1]}, {"note", message}});
    throw EndScript{2};
}

Control& ScriptedDesktop::control(const std::string& name, size_t number) {
    if (forms_.empty()) fail(number, "no window is open");
    Form& form = *forms_.back();
    std::string base = name;
    // "Text1(2)" becomes base "Text1" and index 2, atoi stopping at the bracket; a plain name
    // keeps -1, meaning no array element.
    int index = -1;
    size_t paren = name.find('(');
    if (paren != std::string::npos && name.back() == ')') {
        base = name.substr(0, paren);
        index = std::atoi(name.substr(paren + 1).c_str());
    }
    if (Control* c = form.find(String(base), index)) return *c;
    fail(number, "the window " + form.name().utf8() + " has no control " + name);
}

// The step as the journal keeps it: text set into a password box is masked as the box shows it.
std::string ScriptedDesktop::journaled(const std::string& step) const {
    std::string rest;
    std::string verb = word(step, rest);
    if (verb != "set" || forms_.empty()) return step;
    std::string name = word(rest, rest);
    std::string base = name.substr(0, name.find('('));
    int index = -1;
    if (size_t paren = name.find('('); paren != std::string::npos) index = std::atoi(name.c_str() + paren + 1);
    // Uses find rather than control(), so that an unknown name is reported by the step itself and
    // not while its journal line is being made.
    const Control* c = forms_.back()->find(String(base), index);
    if (!c || c->spec().passwordChar.u16().empty()) return step;
    // One asterisk for each UTF-16 unit after unescaping: a\tb gives three, not four.
    return verb + " " + name + " " + std::string(String(unescape(rest)).u16().size(), '*');
}

void ScriptedDesktop::step(const std::string& unmasked, size_t number) {
    std::string rest;
    std::string verb = word(unmasked, rest);
    if (verb.empty() || verb[0] == '#') return;
    const std::string line = journaled(unmasked);
    journal::write("script", {{"step", line}});
    if (verb == "answer" || verb == "answer-machine") {
        std::string a = word(rest, rest);
        int32_t answer = boxAnswerFromName(a);
        if (!answer) fail(number, "no such answer: " + a);
        if (verb == "answer") {
            // A message box on another thread may be taking from the queue at this moment.
            std::lock_guard lock(answersMutex_);
            answers_.push_back(answer);
        }
        else addMachineAnswer(answer);
        return;
    }
    if (verb == "pause") {
        pumpFor(std::atoi(rest.c_str()));
        return;
    }
    if (verb == "timeout") {
        timeoutSeconds_ = std::atof(rest.c_str());
        return;
    }
    if (verb == "grab") {
        if (forms_.empty()) fail(number, "no window is open");
        if (!grab(*forms_.back(), unescape(rest)))
            journal::write("script", {{"step", line}, {"note", "ignored: no picture on this desktop"}});
        return;
    }
    if (verb == "close") {
        if (forms_.empty()) fail(number, "no window is open");
        forms_.back()->unload();
        return;
    }
    if (verb == "wait") {
        std::string what = word(rest, rest);
        // The deadline is set once for the whole wait; a time-out of 2.5 gives 2500 ms.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(timeoutSeconds_ * 1000));
        if (what == "box") {
            std::string text = unescape(rest);
            for (;;) {
                // The journal is read afresh on each turn because other processes add to it. The
                // test precedes the deadline check, so a box already shown succeeds even with a
                // time-out of 0.
                for (const auto& r : journal::read(journalFile(), journalStart_))
                    if (r.kind() == "box" && r.get("text").find(text) != std::string::npos) return;
                if (std::chrono::steady_clock::now() >= deadline) fail(number, "no box with \"" + text + "\" came");
                pumpFor(20);
                if (quitting()) return;
            }
        }
        if (what == "text") {
            std::string name = word(rest, rest);
            std::string text = unescape(rest);
            Control& c = control(name, number);
            for (;;) {
                if (c.text().utf8().find(text) != std::string::npos) return;
                if (std::chrono::steady_clock::now() >= deadline) fail(number, name + " never showed \"" + text + "\"");
                pumpFor(20);
                if (quitting()) return;
            }
        }
        fail(number, "wait for what? (box or text)");
    }
    std::string name = word(rest, rest);
    if (name.empty()) fail(number, verb + " needs a control");
    Control& c = control(name, number);
    // A user could not operate such a control either, so the step is journaled as ignored and the
    // script goes on.
    if (!c.enabled() || !c.visible()) {
        journal::write("script", {{"step", line}, {"note", c.enabled() ? "ignored: not visible" : "ignored: disabled"}});
        return;
    }
    if (verb == "click") {
        c.userClick();
    } else if (verb == "set") {
        c.userSetText(String(unescape(rest)));  // rest is still the unmasked text
    } else if (verb == "choose") {
        if (c.kind() != ControlKind::OptionButton) fail(number, name + " is no option button");
        c.userChoose();
    } else if (verb == "check") {
        if (c.kind() != ControlKind::CheckBox) fail(number, name + " is no check box");
        c.userCheck(std::atoi(rest.c_str()));
    } else if (verb == "scroll") {
        if (c.kind() != ControlKind::HScrollBar && c.kind() != ControlKind::VScrollBar)
            fail(number, name + " is no scroll bar");
        std::string how;
        int value = std::atoi(word(rest, how).c_str());
        // For "40 click" the first word is the value and how is left holding "click".
        if (word(how, how) == "click") {
            c.userStep(value);
        } else {
            c.userDrag(value);
            c.userRelease();
        }
    } else if (verb == "select") {
        std::string item = unescape(rest);
        int index = -1;
        // Item text takes precedence over position: "2" picks an item reading "2" if there is one,
        // else the item at index 2. Among equal texts the last wins.
        for (int32_t i = 0; i < c.listCount(); ++i)
            if (c.list(i).utf8() == item) index = i;
        if (index < 0 && !item.empty() && item.find_first_not_of("0123456789") == std::string::npos)
            index = std::atoi(item.c_str());
        if (index < 0 || index >= c.listCount()) fail(number, name + " has no item " + item);
        c.userSelect(index);
    } else {
        fail(number, "unknown step " + verb);
    }
}

void ScriptedDesktop::runScript() {
    // Taken before the first step, so that boxes journaled earlier do not satisfy a wait.
    journalStart_ = journalLines();
    try {
        for (size_t i = 0; i < script_.size() && !quitting() && !forms_.empty(); ++i) {
            step(script_[i], i + 1);
            // Lets work posted by the step finish before the next step looks at the form.
            if (!quitting()) doEvents();
        }
    } catch (const EndScript& end) {
        endProgram(end.code, "script");
    }
}

int HeadlessDesktop::run() {
    doEvents();
    runScript();
    // The script is done: the window closes, as a user closing it would.
    while (!quitting_ && !forms_.empty()) {
        Form* f = forms_.back();
        // A cancelled Unload leaves the form in the list; without the break the loop would ask it
        // again for ever.
        if (!f->unload()) break;
    }
    return exitCode_;
}

}  // namespace trellis::forms
