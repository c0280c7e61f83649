/*
 * Wraps one XML DOM document in calls that find, read, change and save accounts by their position
 * in the tree. Edits stay in memory until save writes them out, so a caller loads, walks the list
 * to a position, changes the node there and saves. Failed DOM calls become thrown run-time errors,
 * and child, text and setText raise error 91 for a null node handed on from item.
 */
#include "AccountFile.h"

#include "forms/errors.h"
#include "forms/objects.h"
#include "forms/variant.h"

using namespace trellis::forms;

namespace redressa {

namespace {

// The caller owns the result and frees it; the length is passed along, so a zero character inside
// the text does not cut it short.
BSTR bstr(const String& s) { return SysAllocStringLen(s.u16().data(), UINT(s.u16().size())); }

// Takes over b and frees it; a null BSTR becomes an empty string.
String fromBstr(BSTR b) {
    String s = b ? String(std::u16string(b, SysStringLen(b))) : String();
    SysFreeString(b);
    return s;
}

void checked(HRESULT hr, IUnknown* object, REFIID iid) {
    if (FAILED(hr)) throw errorFromHResult(hr, object, iid);
}

}  // namespace

IXMLDOMDocument* AccountFile::document() {
    if (!document_) document_ = New<IXMLDOMDocument>(CLSID_DOMDocument);
    return document_.get();
}

void AccountFile::load(const String& path) {
    IXMLDOMDocument* doc = document();
    VARIANT source;
    VariantInit(&source);
    Variant(path).toVARIANT(&source);
    VARIANT_BOOL ok = VARIANT_FALSE;
    HRESULT hr = doc->load(source, &ok);
    // Cleared before the check, since checked throws on failure and would skip the cleanup.
    VariantClear(&source);
    checked(hr, doc, IID_IXMLDOMDocument);
}

void AccountFile::save(const String& path) {
    IXMLDOMDocument* doc = document();
    VARIANT target;
    VariantInit(&target);
    Variant(path).toVARIANT(&target);
    HRESULT hr = doc->save(target);
    VariantClear(&target);
    checked(hr, doc, IID_IXMLDOMDocument);
}

ComPtr<IXMLDOMNode> AccountFile::root() {
    IXMLDOMDocument* doc = document();
    ComPtr<IXMLDOMNodeList> children;
    checked(doc->get_childNodes(children.put()), doc, IID_IXMLDOMDocument);
    return item(children.get(), 0);
}

ComPtr<IXMLDOMNodeList> AccountFile::accounts() {
    ComPtr<IXMLDOMNode> r = root();
    if (!r) throw RuntimeError(vbErrObjectNotSet);
    ComPtr<IXMLDOMNodeList> list;
    checked(r->get_childNodes(list.put()), r.get(), IID_IXMLDOMNode);
    return list;
}

int32_t AccountFile::length(IXMLDOMNodeList* list) {
    if (!list) throw RuntimeError(vbErrObjectNotSet);
    int32_t n = 0;
    checked(list->get_length(&n), list, IID_IXMLDOMNodeList);
    return n;
}

// A result equal to the length means no match, which is what callers test for: three accounts
// without a match give 3, and an empty list gives 0 because last is -1 and the loop body does not
// run.
int32_t AccountFile::walk(IXMLDOMNodeList* list, const std::function<bool(IXMLDOMNode*)>& matches) {
    int32_t last = length(list) - 1;
    // The loop's counter is an Integer: its end must fit, and so must the step past a last position.
    if (last > INT16_MAX) throw RuntimeError(vbErrOverflow);
    for (int32_t i = 0; i <= last; ++i) {
        if (matches(item(list, i).get())) return i;
        // With 32,768 entries last is 32,767 and passes the test above; a match at that position
        // is still returned, but without one the step to 32,768 raises overflow.
        if (i == INT16_MAX) throw RuntimeError(vbErrOverflow);
    }
    return last + 1;
}

ComPtr<IXMLDOMNode> AccountFile::item(IXMLDOMNodeList* list, int32_t position) {
    if (!list) throw RuntimeError(vbErrObjectNotSet);
    ComPtr<IXMLDOMNode> node;
    checked(list->get_item(position, node.put()), list, IID_IXMLDOMNodeList);
    return node;
}

ComPtr<IXMLDOMNode> AccountFile::child(IXMLDOMNode* node, int32_t position) {
    if (!node) throw RuntimeError(vbErrObjectNotSet);
    ComPtr<IXMLDOMNodeList> children;
    checked(node->get_childNodes(children.put()), node, IID_IXMLDOMNode);
    return item(children.get(), position);
}

String AccountFile::text(IXMLDOMNode* node) {
    if (!node) throw RuntimeError(vbErrObjectNotSet);
    BSTR b = nullptr;
    checked(node->get_text(&b), node, IID_IXMLDOMNode);
    return fromBstr(b);
}

void AccountFile::setText(IXMLDOMNode* node, const String& text) {
    if (!node) throw RuntimeError(vbErrObjectNotSet);
    BSTR b = bstr(text);
    HRESULT hr = node->put_text(b);
    SysFreeString(b);
    checked(hr, node, IID_IXMLDOMNode);
}

// Builds the whole ACCOUNT element before linking it into the tree, so an error on the way leaves
// the existing accounts as they were. The number goes in first because readers take child 0 as the
// number and child 1 as the balance.
void AccountFile::appendAccount(const String& number, const String& balance) {
    IXMLDOMDocument* doc = document();
    auto make = [doc](const char* name) {
        ComPtr<IXMLDOMElement> e;
        BSTR b = bstr(name);
        HRESULT hr = doc->createElement(b, e.put());
        SysFreeString(b);
        checked(hr, doc, IID_IXMLDOMDocument);
        return e;
    };
    ComPtr<IXMLDOMElement> account = make("ACCOUNT");
    ComPtr<IXMLDOMElement> numberNode = make("ACCOUNTNUMBER");
    ComPtr<IXMLDOMElement> balanceNode = make("BALANCE");
    setText(balanceNode.get(), balance);
    setText(numberNode.get(), number);
    ComPtr<IXMLDOMNode> added;
    checked(account->appendChild(numberNode.get(), added.put()), account.get(), IID_IXMLDOMElement);
    checked(account->appendChild(balanceNode.get(), added.put()), account.get(), IID_IXMLDOMElement);
    ComPtr<IXMLDOMElement> top;
    checked(doc->get_documentElement(top.put()), doc, IID_IXMLDOMDocument);
    if (!top) throw RuntimeError(vbErrObjectNotSet);
    checked(top->appendChild(account.get(), added.put()), top.get(), IID_IXMLDOMElement);
}

// The node must be a child of the root, as removeChild refuses others.
void AccountFile::removeAccount(IXMLDOMNode* account) {
    ComPtr<IXMLDOMNode> r = root();
    if (!r) throw RuntimeError(vbErrObjectNotSet);
    ComPtr<IXMLDOMNode> old;
    checked(r->removeChild(account, old.put()), r.get(), IID_IXMLDOMNode);
}

}  // namespace redressa
