// The account file as the worker and its compensator walk it through the XML DOM: the document's first
// child is the root, its children are the accounts, an account's first child its number and its second
// its balance. Failures are the run time's errors, as the classes' handlers see them (91 for a missing
// node, 13 for a text that is no number, 6 for a walk past the last Integer position).
#pragma once

#include <functional>

#include "base/object.h"
#include "forms/string.h"
#include "xmldom.h"

namespace redressa {

using trellis::ComPtr;
using trellis::forms::String;

class AccountFile {
public:
    // Loads the file into the document (made at the first load); the load's own result is not looked at:
    // a missing or malformed file leaves an empty document.
    void load(const String& path);
    void save(const String& path);

    // The document's first child, or null.
    ComPtr<IXMLDOMNode> root();
    // The root's child nodes; error 91 when the document has no first child.
    ComPtr<IXMLDOMNodeList> accounts();
    int32_t length(IXMLDOMNodeList* list);

    // Walks the list from position 0 as a Basic Integer loop over 0 .. length - 1 and returns the first
    // position at which `matches` holds, or the position after the last one. A list of more than 32,768
    // accounts, or running past position 32,767, is error 6.
    int32_t walk(IXMLDOMNodeList* list, const std::function<bool(IXMLDOMNode* account)>& matches);

    // The item at the position, null beyond the list.
    static ComPtr<IXMLDOMNode> item(IXMLDOMNodeList* list, int32_t position);
    // The node's child at the position, null beyond its children; error 91 for a null node.
    static ComPtr<IXMLDOMNode> child(IXMLDOMNode* node, int32_t position);
    static String text(IXMLDOMNode* node);  // error 91 for a null node
    static void setText(IXMLDOMNode* node, const String& text);

    // Appends ACCOUNT with ACCOUNTNUMBER and BALANCE, in that order, as the document element's last child.
    void appendAccount(const String& number, const String& balance);
    // Removes the account from the root.
    void removeAccount(IXMLDOMNode* account);

private:
    IXMLDOMDocument* document();
    ComPtr<IXMLDOMDocument> document_;
};

}  // namespace redressa
