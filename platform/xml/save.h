// Writing documents. Internal to libtrellis_xml.
#pragma once

#include <string>
#include <string_view>

#include "base/types.h"
#include "xml/tree.h"

namespace trellis::xml {

// The document as UTF-8 text: its children in order, each followed by a line end. A first child that
// is the XML declaration (a processing instruction "xml") is written as the declaration, with the
// encoding named UTF-8 if it names one; a document without one gets none, so nothing stands before
// its root element.
std::string serializeDocument(xmlDocPtr doc);
// One node and its subtree as UTF-8 text.
std::string serializeNode(xmlNodePtr node);

// Replaces the file's content with bytes: written beside it and renamed over it, so that a reader (or a
// crash) sees the old content or the new, never a part. A symbolic link is followed; a read-only file
// is refused (E_ACCESSDENIED), as is a directory or a missing directory.
HRESULT writeFileReplacing(const std::string& path, std::string_view bytes);

}  // namespace trellis::xml
