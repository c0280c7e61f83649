// Reading documents: paths as the programs write them, files, and the parser. Internal to libtrellis_xml.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/types.h"
#include "xml/tree.h"

namespace trellis::xml {

// A path or file URL as callers write it, as a path of this file system: backslashes are separators, a
// drive letter names the root ("C:\a\b.xml" is "/a/b.xml", "C:b.xml" is "b.xml"), "file:" URLs name
// local files. Other URLs and UNC names (\\server\share) are refused: nullopt.
std::optional<std::string> localPath(std::u16string_view source);
// An existing file or directory whose name differs only in letter case stands for the one named, as on
// the programs' file system. For a path to be written, only the directories must exist.
std::string findIgnoringCase(const std::string& path);

// The whole of a regular file. Fails for a missing, unreadable or special file, or one too large to parse.
HRESULT readFile(const std::string& path, std::string& bytes);

// Parses a document: never loads a DTD or an external entity, never touches the network, and refuses
// a document that declares or uses entities other than the predefined ones. White-space-only text is
// dropped unless preserveWhiteSpace (or xml:space="preserve" above it). An XML declaration becomes the
// document's first child, a processing instruction named "xml", as in the DOM. unicodeText: the bytes
// are UTF-8 converted from a string, whatever the declaration names. Null on failure, with a reason.
std::shared_ptr<Tree> parseDocument(std::string_view bytes, bool unicodeText, bool preserveWhiteSpace,
                                    std::string& reason);

}  // namespace trellis::xml
