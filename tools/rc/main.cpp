// trellis-rc --search <dir> [--search <dir>...] -o <out.cpp> <file.rc>
// Compiles a resource script into a C++ source file of the module (its resource table) and writes the
// dependency file <out.cpp>.d. On an error: "file:line:column: message" on stderr, exit status 1, and no
// output file (an older one is removed).
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "compiler.h"

namespace {

int usage(const char* message) {
    std::cerr << "trellis-rc: " << message << "\n"
              << "usage: trellis-rc [--search <dir>]... -o <out.cpp> <file.rc>\n";
    return 2;
}

// Written beside the target and renamed over it, so that a reader never sees half a file. A file that
// already holds the text is left alone: the build then knows that nothing depending on it changed.
void writeFile(const std::string& path, const std::string& text) {
    {
        std::ifstream old(path, std::ios::binary);
        std::ostringstream content;
        if (old && (content << old.rdbuf()) && content.str() == text) return;
    }
    std::string temporary = path + ".tmp" + std::to_string(getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        if (!out) throw std::runtime_error("cannot write " + temporary + ": " + std::strerror(errno));
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        int error = errno;
        std::remove(temporary.c_str());
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(error));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> searchDirs;
    std::string output, script;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--search" || arg == "-o") {
            if (i + 1 >= argc) return usage((arg + " needs a value").c_str());
            (arg == "-o" ? output : (searchDirs.emplace_back(), searchDirs.back())) = argv[++i];
        } else if (arg == "-h" || arg == "--help") {
            usage("compiles a resource script");
            return 0;
        } else if (!arg.empty() && arg[0] == '-') {
            return usage(("unknown option " + arg).c_str());
        } else if (!script.empty()) {
            return usage("more than one script");
        } else {
            script = arg;
        }
    }
    if (script.empty()) return usage("no script");
    if (output.empty()) return usage("no output file (-o)");
    const std::string depfile = output + ".d";
    try {
        trellis::rc::Compiled compiled = trellis::rc::compile(script, searchDirs);
        writeFile(output, trellis::rc::generateSource(compiled, script));
        writeFile(depfile, trellis::rc::generateDepfile(output, compiled));
        return 0;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        std::remove(output.c_str());
        std::remove(depfile.c_str());
        return 1;
    }
}
