/*
 * Joins the parser, the header writer and the type-library builder into one call. Both compile
 * functions parse their input into a model and hand it to finish, which returns the outputs in
 * memory and writes no file.
 */
#include "compile.h"

#include <cctype>
#include <filesystem>

#include "header.h"
#include "tlbwriter.h"

namespace idlc {

namespace {

Output finish(const Model& model, const std::string& headerName) {
    Output out;
    std::string source = std::filesystem::path(model.file).filename().string();
    out.header = writeHeader(model, source, guardFor(headerName));
    trellis::typelib::Library lib;
    if (model.library.present) {
        lib = buildTypeLibrary(model);
    } else {
        // No library block: an empty library, so that the build's outputs always exist.
        lib.name = std::filesystem::path(model.file).stem().string();
    }
    out.typelib = trellis::typelib::encode(lib);
    out.dependencies = model.dependencies;
    return out;
}

}  // namespace

Output compileText(const std::string& file, const std::string& text, const Options& options,
                   const std::string& headerName) {
    auto model = parseText(file, text, options);
    return finish(*model, headerName);
}

Output compileFile(const std::string& path, const Options& options, const std::string& headerName) {
    auto model = parseFile(path, options);
    return finish(*model, headerName);
}

std::string guardFor(const std::string& headerName) {
    std::string g = "TRELLIS_IDL_";
    // Only the last path component counts, and each character that is not a letter or digit
    // becomes an underscore: out/my-api.h gives TRELLIS_IDL_MY_API_H. Names that differ only in
    // case or punctuation therefore share a guard.
    for (char c : std::filesystem::path(headerName).filename().string()) {
        g += std::isalnum(static_cast<unsigned char>(c)) ? char(std::toupper(static_cast<unsigned char>(c))) : '_';
    }
    return g;
}

}  // namespace idlc
