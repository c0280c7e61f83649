// Node objects of everything but the document, and the element's own members.
#include <libxml/tree.h>

#include "xml/objects.h"

namespace trellis::xml {

// Made by Document::objectOf under the mutex. The reference on the owner keeps the document and
// its mutex alive as long as this object; the shared_ptr keeps the node's tree alive even after
// the document loads another.
Node::Node(Document* owner, std::shared_ptr<Tree> tree, xmlNodePtr node)
    : owner_(owner), tree_(std::move(tree)), node_(node) {
    owner_->AddRef();
    node_->_private = this;
}

HRESULT Node::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Borrowed, as in the document: accessOf takes this pointer without a reference to give back.
    if (IsEqualIID(riid, IID_NodeAccess)) {
        *ppv = static_cast<NodeAccess*>(this);
        return S_OK;
    }
    // The class implements the element interface for all kinds of node, but admits to it just for
    // elements; a text node answers E_NOINTERFACE. One pointer serves all these interfaces, so COM
    // identity holds.
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) || IsEqualIID(riid, IID_IXMLDOMNode) ||
        (IsEqualIID(riid, IID_IXMLDOMElement) && isElement())) {
        *ppv = static_cast<IXMLDOMElement*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

ULONG Node::AddRef() { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }

ULONG Node::Release() {
    // Copied because owner_ is gone after delete. The owner is released last, outside the lock:
    // that may destroy the document, and the guard must not unlock a dead mutex.
    Document* owner = owner_;
    {
        // Under the lock, so that objectOf never hands out an object that is going away.
        std::lock_guard guard(owner->mutex());
        ULONG left = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left) return left;
        // Cleared before the tree is told, because node_ is not touched again once released has
        // run.
        node_->_private = nullptr;
        tree_->released(node_);
        tree_.reset();
    }
    delete this;
    owner->Release();
    return 0;
}

// Selects the type information for late-bound calls, so getAttribute can be found by name on an
// element but not on a comment.
const IID& Node::dispatchIid() { return isElement() ? IID_IXMLDOMElement : IID_IXMLDOMNode; }

HRESULT Node::get_tagName(BSTR* tagName) {
    if (!tagName) return E_POINTER;
    *tagName = nullptr;
    if (!isElement()) return E_NOTIMPL;
    return get_nodeName(tagName);
}

HRESULT Node::getAttribute(BSTR name, VARIANT* value) {
    if (!value) return E_POINTER;
    VariantInit(value);
    // A missing attribute leaves VT_NULL and returns S_FALSE; one that exists with no text gives
    // an empty string and S_OK.
    value->vt = VT_NULL;
    if (!isElement()) return E_NOTIMPL;
    std::lock_guard guard(owner_->mutex());
    xmlChar* text = xmlGetProp(node_, BAD_CAST utf8Of(name).c_str());
    if (!text) return S_FALSE;
    value->vt = VT_BSTR;
    value->bstrVal = bstrOf(reinterpret_cast<const char*>(text));
    // xmlGetProp returns a copy that belongs to the caller.
    xmlFree(text);
    return S_OK;
}

HRESULT Node::setAttribute(BSTR name, VARIANT value) {
    if (!isElement()) return E_NOTIMPL;
    std::string n = utf8Of(name);
    if (n.empty() || xmlValidateQName(BAD_CAST n.c_str(), 0) != 0) return E_FAIL;
    VARIANT text;
    VariantInit(&text);
    // Converting into a second variant leaves the caller's value alone and accepts other types:
    // the number 5 is stored as the text 5. From here on, both exits clear it.
    HRESULT hr = VariantChangeType(&text, &value, 0, VT_BSTR);
    if (FAILED(hr)) return hr;
    if (!isXmlText(text.bstrVal)) {
        VariantClear(&text);
        return E_INVALIDARG;
    }
    {
        std::lock_guard guard(owner_->mutex());
        if (!xmlSetProp(node_, BAD_CAST n.c_str(), BAD_CAST utf8Of(text.bstrVal).c_str())) hr = E_OUTOFMEMORY;
        tree_->changed();
    }
    VariantClear(&text);
    return hr;
}

HRESULT Node::removeAttribute(BSTR name) {
    if (!isElement()) return E_NOTIMPL;
    std::lock_guard guard(owner_->mutex());
    // Removing an absent attribute succeeds and does not report a change to the tree.
    if (xmlAttrPtr attr = xmlHasProp(node_, BAD_CAST utf8Of(name).c_str())) {
        xmlRemoveProp(attr);
        tree_->changed();
    }
    return S_OK;
}

// Call with the mutex held, as objectOf requires. The root itself is left out, and * matches all
// other elements. Names are compared with their prefix: an element item bound to prefix p is found
// as p:item, not as item.
std::vector<ComPtr<IXMLDOMNode>> elementsNamed(Document* owner, const std::shared_ptr<Tree>& tree, xmlNodePtr root,
                                               const std::string& wanted) {
    std::vector<ComPtr<IXMLDOMNode>> found;
    forEachInSubtree(root, [&](xmlNodePtr n) {
        if (n == root || n->type != XML_ELEMENT_NODE) return;
        std::string name = reinterpret_cast<const char*>(n->name);
        if (n->ns && n->ns->prefix) name = std::string(reinterpret_cast<const char*>(n->ns->prefix)) + ":" + name;
        if (wanted == "*" || name == wanted) found.push_back(owner->objectOf(tree, n));
    });
    return found;
}

HRESULT Node::getElementsByTagName(BSTR tagName, IXMLDOMNodeList** resultList) {
    if (!resultList) return E_POINTER;
    *resultList = nullptr;
    if (!isElement()) return E_NOTIMPL;
    std::lock_guard guard(owner_->mutex());
    // The matches are collected now, so elements added later are not in this list.
    std::vector<ComPtr<IXMLDOMNode>> found = elementsNamed(owner_, tree_, node_, utf8Of(tagName));
    *resultList = makeObject<NodeList>(owner_, std::move(found));
    return S_OK;
}

HRESULT Node::getAttributeNode(BSTR, IDispatch** attributeNode) {
    if (attributeNode) *attributeNode = nullptr;
    return E_NOTIMPL;
}
HRESULT Node::setAttributeNode(IDispatch*, IDispatch** attributeNode) {
    if (attributeNode) *attributeNode = nullptr;
    return E_NOTIMPL;
}
HRESULT Node::removeAttributeNode(IDispatch*, IDispatch** attributeNode) {
    if (attributeNode) *attributeNode = nullptr;
    return E_NOTIMPL;
}
HRESULT Node::normalize() { return E_NOTIMPL; }

}  // namespace trellis::xml
