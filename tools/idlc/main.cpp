// idlc [-I <dir>]... --header <out.h> --tlb <out.tlb> <file.idl>
// Writes the C++ header and the type library of one IDL file. Errors: "file:line:column: message" on
// stderr, exit status 1, and no output file left behind (each is written to a temporary file and renamed).
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "compile.h"

namespace fs = std::filesystem;

namespace {

int usage() {
    std::cerr << "usage: idlc [-I <dir>]... --header <out.h> --tlb <out.tlb> <file.idl>\n";
    return 1;
}

// Writes to <path>.tmp.<pid> and renames it over <path>.
bool writeFile(const std::string& path, const void* data, size_t size, std::string& temp) {
    temp = path + ".tmp." + std::to_string(getpid());
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out.write(static_cast<const char*>(data), std::streamsize(size));
        out.close();
        if (!out) return false;
    }
    return true;
}

void removeQuietly(const std::string& path) {
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
}

}  // namespace

int main(int argc, char** argv) {
    idlc::Options options;
    std::string header, tlb, input;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-I" && i + 1 < argc) options.includeDirs.push_back(argv[++i]);
        else if (a.rfind("-I", 0) == 0 && a.size() > 2) options.includeDirs.push_back(a.substr(2));
        else if (a == "--header" && i + 1 < argc) header = argv[++i];
        else if (a == "--tlb" && i + 1 < argc) tlb = argv[++i];
        else if (!a.empty() && a[0] == '-') return usage();
        else if (input.empty()) input = a;
        else return usage();
    }
    if (input.empty() || (header.empty() && tlb.empty())) return usage();

    std::string headerName = header.empty() ? fs::path(input).stem().string() + ".h" : header;
    idlc::Output out;
    try {
        out = idlc::compileFile(input, options, headerName);
    } catch (const idlc::CompileError& e) {
        std::cerr << e.text() << "\n";
        // A failed run leaves no output, not even an old one that would look up to date.
        removeQuietly(header);
        removeQuietly(tlb);
        return 1;
    }

    std::string headerTemp, tlbTemp;
    bool ok = true;
    if (!header.empty()) ok = writeFile(header, out.header.data(), out.header.size(), headerTemp);
    if (ok && !tlb.empty()) ok = writeFile(tlb, out.typelib.data(), out.typelib.size(), tlbTemp);
    std::error_code ec;
    if (ok && !headerTemp.empty()) fs::rename(headerTemp, header, ec), ok = !ec;
    if (ok && !tlbTemp.empty()) fs::rename(tlbTemp, tlb, ec), ok = !ec;
    if (!ok) {
        std::cerr << input << ":0:0: cannot write the output files\n";
        removeQuietly(headerTemp);
        removeQuietly(tlbTemp);
        removeQuietly(header);
        removeQuietly(tlb);
        return 1;
    }
    return 0;
}
