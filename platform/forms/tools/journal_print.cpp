// journal-print [file]: prints the desktop journal (standard input, or the file) one readable line per
// record: windows, control changes, message boxes and their answers, script steps, program ends.
#include <fstream>
#include <iostream>
#include <string>

#include "forms/journal.h"

int main(int argc, char** argv) {
    std::ifstream file;
    if (argc > 1) {
        file.open(argv[1]);
        if (!file) {
            std::cerr << "journal-print: cannot read " << argv[1] << "\n";
            return 1;
        }
    }
    std::istream& in = argc > 1 ? static_cast<std::istream&>(file) : std::cin;
    std::string line;
    while (std::getline(in, line)) {
        auto record = trellis::forms::journal::parse(line);
        if (!record) {
            std::cout << "? " << line << "\n";
            continue;
        }
        std::cout << trellis::forms::journal::describe(*record) << "\n";
    }
    return 0;
}
