// The IXMLDOMNode part of the document and the other nodes.
#include <libxml/tree.h>

#include "automation/dispatch.h"
#include "base/text.h"
#include "xml/objects.h"
#include "xml/save.h"

namespace trellis::xml {

// The result belongs to the caller, who frees it or passes it on through an out parameter.
// Allocation failure is thrown, so callers need not test for null.
BSTR bstrOf(const std::string& utf8) {
    std::u16string text = toUtf16(utf8);
    BSTR b = SysAllocStringLen(text.data(), UINT(text.size()));
    if (!b) throw std::bad_alloc();
    return b;
}

// A null BSTR gives an empty string. SysStringLen supplies the length, so zero characters inside
// the text are kept.
std::string utf8Of(BSTR text) { return text ? toUtf8(std::u16string_view(text, SysStringLen(text))) : std::string(); }

// Checks UTF-16 text against the characters XML 1.0 allows; the create and edit methods call it
// before text enters the tree. Null counts as empty and passes.
bool isXmlText(BSTR text) {
    UINT n = text ? SysStringLen(text) : 0;
    for (UINT i = 0; i < n; ++i) {
        char16_t c = text[i];
        if (c < 0x20 && c != u'\t' && c != u'\r' && c != u'\n') return false;
        if (c == 0xFFFE || c == 0xFFFF) return false;
        // A high surrogate must be followed by a low one, and the pair is stepped over together:
        // D83D DE00 passes. D83D as the last unit fails on the length test, which comes first so
        // that nothing past the end is read.
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= n || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

// Finds the internal side of a COM node. Null and objects that do not know IID_NodeAccess give
// null, which callers treat as a bad argument. The pointer carries no reference, so it is good
// just while the caller's object lives and must not be released.
NodeAccess* accessOf(IUnknown* node) {
    if (!node) return nullptr;
    void* p = nullptr;
    if (FAILED(node->QueryInterface(IID_NodeAccess, &p))) return nullptr;
    return static_cast<NodeAccess*>(p);
}

// Translates explicitly, since libxml2's type numbers do not all match the DOM's: its two document
// type codes become one here. Kinds without a counterpart give NODE_INVALID, which mayContain
// refuses as parent and as child.
DOMNodeType domTypeOf(xmlNodePtr node) {
    switch (node->type) {
        case XML_ELEMENT_NODE: return NODE_ELEMENT;
        case XML_ATTRIBUTE_NODE: return NODE_ATTRIBUTE;
        case XML_TEXT_NODE: return NODE_TEXT;
        case XML_CDATA_SECTION_NODE: return NODE_CDATA_SECTION;
        case XML_ENTITY_REF_NODE: return NODE_ENTITY_REFERENCE;
        case XML_ENTITY_NODE: return NODE_ENTITY;
        case XML_PI_NODE: return NODE_PROCESSING_INSTRUCTION;
        case XML_COMMENT_NODE: return NODE_COMMENT;
        case XML_DOCUMENT_NODE: return NODE_DOCUMENT;
        case XML_DOCUMENT_TYPE_NODE:
        case XML_DTD_NODE: return NODE_DOCUMENT_TYPE;
        case XML_DOCUMENT_FRAG_NODE: return NODE_DOCUMENT_FRAGMENT;
        case XML_NOTATION_NODE: return NODE_NOTATION;
        default: return NODE_INVALID;
    }
}

// Tells whether the DOM allows child under parent. leaving is a node about to be removed, whose
// place counts as free. With root a, adding a second element b is refused, but replacing a by b
// passes a as leaving and is allowed.
bool mayContain(xmlNodePtr parent, xmlNodePtr child, xmlNodePtr leaving) {
    DOMNodeType c = domTypeOf(child);
    switch (domTypeOf(parent)) {
        case NODE_ELEMENT:
            return c == NODE_ELEMENT || c == NODE_TEXT || c == NODE_CDATA_SECTION || c == NODE_COMMENT ||
                   c == NODE_PROCESSING_INSTRUCTION;
        case NODE_DOCUMENT:
            if (c == NODE_ELEMENT) {
                // One root element.
                for (xmlNodePtr n = parent->children; n; n = n->next)
                    if (n->type == XML_ELEMENT_NODE && n != child && n != leaving) return false;
                return true;
            }
            // Text and CDATA are refused directly under the document, where well-formed XML has no
            // character data.
            return c == NODE_COMMENT || c == NODE_PROCESSING_INSTRUCTION;
        default:
            return false;
    }
}

namespace {

// Children as the DOM sees them: a document type's declarations are not nodes here.
xmlNodePtr firstChildOf(xmlNodePtr n) { return n->type == XML_DTD_NODE ? nullptr : n->children; }
xmlNodePtr lastChildOf(xmlNodePtr n) { return n->type == XML_DTD_NODE ? nullptr : n->last; }

// Document::createNode accepts five of these words as its type argument: element, text, comment,
// cdatasection and processinginstruction. Keep the spellings in step.
const char* typeStringOf(DOMNodeType type) {
    switch (type) {
        case NODE_ELEMENT: return "element";
        case NODE_ATTRIBUTE: return "attribute";
        case NODE_TEXT: return "text";
        case NODE_CDATA_SECTION: return "cdatasection";
        case NODE_ENTITY_REFERENCE: return "entityreference";
        case NODE_ENTITY: return "entity";
        case NODE_PROCESSING_INSTRUCTION: return "processinginstruction";
        case NODE_COMMENT: return "comment";
        case NODE_DOCUMENT: return "document";
        case NODE_DOCUMENT_TYPE: return "documenttype";
        case NODE_DOCUMENT_FRAGMENT: return "documentfragment";
        case NODE_NOTATION: return "notation";
        default: return "";
    }
}

// Joins prefix and local name: p and item give p:item. The type is tested before ns is read
// because libxml2 uses other structures for some kinds, such as a DTD, that have different data at
// that position.
std::string qualifiedName(xmlNodePtr n) {
    std::string name = n->name ? reinterpret_cast<const char*>(n->name) : "";
    if ((n->type == XML_ELEMENT_NODE || n->type == XML_ATTRIBUTE_NODE) && n->ns && n->ns->prefix)
        name = std::string(reinterpret_cast<const char*>(n->ns->prefix)) + ":" + name;
    return name;
}

// The kinds whose text is stored in the node itself. For these get_nodeValue reads and
// put_nodeValue and put_text write directly; an element's text lies in its children instead.
bool hasValue(xmlNodePtr n) {
    return n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE || n->type == XML_COMMENT_NODE ||
           n->type == XML_PI_NODE;
}

}  // namespace

// Nodes and their document share one mutex. It is recursive because a ComPtr that lets go inside a
// locked method may run Node::Release, which takes the same mutex again.
template <class Base>
std::unique_lock<std::recursive_mutex> NodeCore<Base>::lock() {
    return std::unique_lock<std::recursive_mutex>(owner()->mutex());
}

// Common ending of the navigation methods, called under the lock. No node means a null result with
// S_FALSE, which is a success code; otherwise detach hands the ComPtr's reference to the caller.
template <class Base>
HRESULT NodeCore<Base>::nodeResult(xmlNodePtr n, IXMLDOMNode** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!n) return S_FALSE;
    *out = owner()->objectOf(treeOf(), n).detach();
    return S_OK;
}

// ---- IDispatch

template <class Base>
HRESULT NodeCore<Base>::GetTypeInfoCount(UINT* pctinfo) {
    if (!pctinfo) return E_POINTER;
    *pctinfo = 1;
    return S_OK;
}

template <class Base>
HRESULT NodeCore<Base>::GetTypeInfo(UINT iTInfo, LCID, ITypeInfo** ppTInfo) {
    if (!ppTInfo) return E_POINTER;
    *ppTInfo = nullptr;
    // There is one type description, so 0 is the sole valid index.
    if (iTInfo != 0) return DISP_E_BADINDEX;
    return typeInfoOf(dispatchIid(), ppTInfo);
}

template <class Base>
HRESULT NodeCore<Base>::GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID, DISPID* rgDispId) {
    if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    ComPtr<ITypeInfo> info;
    // The names are looked up in the interface that dispatchIid selects, and Invoke uses the same
    // one, so the ids fit.
    HRESULT hr = typeInfoOf(dispatchIid(), info.put());
    if (FAILED(hr)) return hr;
    return DispGetIDsOfNames(info.get(), rgszNames, cNames, rgDispId);
}

template <class Base>
HRESULT NodeCore<Base>::Invoke(DISPID dispIdMember, REFIID riid, LCID, WORD wFlags, DISPPARAMS* pDispParams,
                               VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) {
    if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    ComPtr<ITypeInfo> info;
    HRESULT hr = typeInfoOf(dispatchIid(), info.put());
    if (FAILED(hr)) return hr;
    // DispInvoke calls through the vtable that the type information describes, so it needs a
    // pointer to the interface itself, not to this template class. No lock is taken here; the
    // methods it reaches take their own.
    return DispInvoke(static_cast<Base*>(this), info.get(), dispIdMember, wFlags, pDispParams, pVarResult,
                      pExcepInfo, puArgErr);
}

// ---- Names, types, values

template <class Base>
HRESULT NodeCore<Base>::get_nodeName(BSTR* name) {
    if (!name) return E_POINTER;
    auto guard = lock();
    xmlNodePtr n = target();
    switch (n->type) {
        case XML_TEXT_NODE: *name = bstrOf("#text"); break;
        case XML_CDATA_SECTION_NODE: *name = bstrOf("#cdata-section"); break;
        case XML_COMMENT_NODE: *name = bstrOf("#comment"); break;
        case XML_DOCUMENT_NODE: *name = bstrOf("#document"); break;
        case XML_DOCUMENT_FRAG_NODE: *name = bstrOf("#document-fragment"); break;
        // Elements and attributes give their qualified name here, a processing instruction its
        // target.
        default: *name = bstrOf(qualifiedName(n)); break;
    }
    return S_OK;
}

template <class Base>
HRESULT NodeCore<Base>::get_nodeValue(VARIANT* value) {
    if (!value) return E_POINTER;
    VariantInit(value);
    auto guard = lock();
    xmlNodePtr n = target();
    // Kinds without a value of their own, such as elements, give VT_NULL and S_FALSE rather than
    // an error.
    if (!hasValue(n)) {
        value->vt = VT_NULL;
        return S_FALSE;
    }
    value->vt = VT_BSTR;
    value->bstrVal = bstrOf(textOf(n));
    return S_OK;
}

template <class Base>
HRESULT NodeCore<Base>::put_nodeValue(VARIANT value) {
    VARIANT text;
    VariantInit(&text);
    // Done before the lock is taken: converting an object asks for its default value and so may
    // run other code.
    HRESULT hr = VariantChangeType(&text, &value, 0, VT_BSTR);
    if (FAILED(hr)) return hr;
    {
        auto guard = lock();
        xmlNodePtr n = target();
        if (!hasValue(n)) {
            hr = E_FAIL;
        } else if (!isXmlText(text.bstrVal)) {
            hr = E_INVALIDARG;
        } else {
            // For the kinds hasValue admits, xmlNodeSetContent stores the string as it is, without
            // looking for entity references.
            xmlNodeSetContent(n, BAD_CAST utf8Of(text.bstrVal).c_str());
            treeOf()->changed();
        }
    }
    VariantClear(&text);
    return hr;
}

template <class Base>
HRESULT NodeCore<Base>::get_nodeType(DOMNodeType* type) {
    if (!type) return E_POINTER;
    auto guard = lock();
    *type = domTypeOf(target());
    return S_OK;
}

template <class Base>
HRESULT NodeCore<Base>::get_nodeTypeString(BSTR* nodeType) {
    if (!nodeType) return E_POINTER;
    auto guard = lock();
    *nodeType = bstrOf(typeStringOf(domTypeOf(target())));
    return S_OK;
}

template <class Base>
HRESULT NodeCore<Base>::get_text(BSTR* text) {
    if (!text) return E_POINTER;
    auto guard = lock();
    *text = bstrOf(textOf(target()));
    return S_OK;
}

template <class Base>
HRESULT NodeCore<Base>::put_text(BSTR text) {
    // A null or empty string is accepted and clears the text.
    if (!isXmlText(text)) return E_INVALIDARG;
    auto guard = lock();
    xmlNodePtr n = target();
    std::shared_ptr<Tree> tree = treeOf();
    std::string value = utf8Of(text);
    if (hasValue(n)) {
        xmlNodeSetContent(n, BAD_CAST value.c_str());
        tree->changed();
        return S_OK;
    }
    // An element does not go through xmlNodeSetContent, which would parse its content for entity
    // references. The text node made below takes R&D literally. The document and other kinds are
    // refused.
    if (n->type != XML_ELEMENT_NODE) return E_FAIL;
    // The children give way to one text node; objects of the old ones stay valid, outside the tree.
    while (xmlNodePtr child = n->children) tree->detach(child);
    // Empty text makes no node, so hasChildNodes then reports false. A new text node is linked at
    // once, so it needs no adopt, unlike the nodes of the create methods.
    if (!value.empty()) {
        xmlNodePtr t = xmlNewDocTextLen(tree->doc(), BAD_CAST value.data(), int(value.size()));
        if (!t) return E_OUTOFMEMORY;
        tree->link(n, t, nullptr);
    }
    tree->changed();
    return S_OK;
}

// ---- Navigation

template <class Base>
HRESULT NodeCore<Base>::get_parentNode(IXMLDOMNode** parent) {
    auto guard = lock();
    xmlNodePtr n = target();
    // A detached node has no parent and gives S_FALSE. For the root element the parent is the
    // document node, which objectOf turns into the Document object.
    return nodeResult(n->type == XML_DOCUMENT_NODE ? nullptr : n->parent, parent);
}

template <class Base>
HRESULT NodeCore<Base>::get_childNodes(IXMLDOMNodeList** childList) {
    if (!childList) return E_POINTER;
    auto guard = lock();
    // The list is given a counted reference to this object along with the raw node pointer, since
    // the node could otherwise go away once it is detached and its object released.
    ComPtr<IUnknown> self(static_cast<IUnknown*>(static_cast<Base*>(this)));
    *childList = makeObject<NodeList>(owner(), self, treeOf(), target());
    return S_OK;
}

template <class Base>
HRESULT NodeCore<Base>::get_firstChild(IXMLDOMNode** firstChild) {
    auto guard = lock();
    return nodeResult(firstChildOf(target()), firstChild);
}

template <class Base>
HRESULT NodeCore<Base>::get_lastChild(IXMLDOMNode** lastChild) {
    auto guard = lock();
    return nodeResult(lastChildOf(target()), lastChild);
}

template <class Base>
HRESULT NodeCore<Base>::get_previousSibling(IXMLDOMNode** previousSibling) {
    auto guard = lock();
    xmlNodePtr n = target();
    return nodeResult(n->type == XML_DOCUMENT_NODE ? nullptr : n->prev, previousSibling);
}

template <class Base>
HRESULT NodeCore<Base>::get_nextSibling(IXMLDOMNode** nextSibling) {
    auto guard = lock();
    xmlNodePtr n = target();
    return nodeResult(n->type == XML_DOCUMENT_NODE ? nullptr : n->next, nextSibling);
}

template <class Base>
HRESULT NodeCore<Base>::hasChildNodes(VARIANT_BOOL* hasChild) {
    if (!hasChild) return E_POINTER;
    auto guard = lock();
    *hasChild = firstChildOf(target()) ? VARIANT_TRUE : VARIANT_FALSE;
    // The answer is also in the result code: no children gives S_FALSE, which still passes a
    // SUCCEEDED test.
    return *hasChild ? S_OK : S_FALSE;
}

template <class Base>
HRESULT NodeCore<Base>::get_ownerDocument(IXMLDOMDocument** XMLDOMDocument) {
    if (!XMLDOMDocument) return E_POINTER;
    *XMLDOMDocument = nullptr;
    auto guard = lock();
    // A document has no owner document. Other nodes name theirs even while detached or left over
    // from an earlier load.
    if (target()->type == XML_DOCUMENT_NODE) return S_FALSE;
    Document* d = owner();
    d->AddRef();
    *XMLDOMDocument = d;
    return S_OK;
}

// ---- Editing

template <class Base>
HRESULT NodeCore<Base>::insert(IXMLDOMNode* newChild, xmlNodePtr ref, IXMLDOMNode** out) {
    if (out) *out = nullptr;
    if (!newChild) return E_INVALIDARG;
    NodeAccess* child = accessOf(newChild);
    // Only nodes of this document's current tree move here.
    if (!child || child->owner() != owner() || child->treeOf() != treeOf()) return E_INVALIDARG;
    // All checks come before the first change, so a refused call leaves the tree as it was. The
    // ancestor test prevents a cycle: if a contains b, appending a to b fails because a is above
    // the parent.
    xmlNodePtr parent = target(), node = child->target();
    if (node->type == XML_DOCUMENT_NODE || isInclusiveAncestor(node, parent) || !mayContain(parent, node))
        return E_FAIL;
    // A node placed before itself is already where it belongs; linking it relative to itself would
    // make no sense.
    if (ref == node) return out ? nodeResult(node, out) : S_OK;
    // link also serves to move a node that already has a place in the tree. A null ref means the
    // end of the children.
    treeOf()->link(parent, node, ref);
    return out ? nodeResult(node, out) : S_OK;
}

template <class Base>
HRESULT NodeCore<Base>::appendChild(IXMLDOMNode* newChild, IXMLDOMNode** outNewChild) {
    auto guard = lock();
    return insert(newChild, nullptr, outNewChild);
}

template <class Base>
HRESULT NodeCore<Base>::insertBefore(IXMLDOMNode* newChild, VARIANT refChild, IXMLDOMNode** outNewChild) {
    auto guard = lock();
    if (outNewChild) *outNewChild = nullptr;
    // Basic may pass the reference child as a VARIANT that points to another one, so the wrappers
    // are followed to the value inside.
    VARIANT* v = &refChild;
    while (v->vt == (VT_VARIANT | VT_BYREF) && v->pvarVal) v = v->pvarVal;
    xmlNodePtr ref = nullptr;
    if (v->vt == VT_DISPATCH || v->vt == VT_UNKNOWN) {
        IUnknown* p = v->vt == VT_DISPATCH ? static_cast<IUnknown*>(v->pdispVal) : v->punkVal;
        if (p) {
            NodeAccess* r = accessOf(p);
            // The reference must be a direct child of this node; a deeper descendant or a node of
            // another tree gives no position here.
            if (!r || r->owner() != owner() || r->treeOf() != treeOf() || r->target()->parent != target())
                return E_INVALIDARG;
            ref = r->target();
        }
    } else if (v->vt != VT_EMPTY && v->vt != VT_NULL && v->vt != VT_ERROR) {
        return E_INVALIDARG;
    }
    return insert(newChild, ref, outNewChild);
}

template <class Base>
HRESULT NodeCore<Base>::removeChild(IXMLDOMNode* childNode, IXMLDOMNode** oldChild) {
    auto guard = lock();
    if (oldChild) *oldChild = nullptr;
    NodeAccess* child = accessOf(childNode);
    // accessOf gives null for a null argument, so that ends here as well. A node that is already
    // detached fails the parent test.
    if (!child || child->owner() != owner() || child->treeOf() != treeOf() || child->target()->parent != target())
        return E_INVALIDARG;
    xmlNodePtr node = child->target();
    // The caller holds the node's object, so the detached node stays until it lets go.
    treeOf()->detach(node);
    if (!oldChild) return S_OK;
    return nodeResult(node, oldChild);
}

template <class Base>
HRESULT NodeCore<Base>::replaceChild(IXMLDOMNode* newChild, IXMLDOMNode* oldChild, IXMLDOMNode** outOldChild) {
    auto guard = lock();
    if (outOldChild) *outOldChild = nullptr;
    NodeAccess* old = accessOf(oldChild);
    // Both nodes are checked before anything moves, so an error leaves the tree unchanged.
    if (!old || old->owner() != owner() || old->treeOf() != treeOf() || old->target()->parent != target())
        return E_INVALIDARG;
    NodeAccess* fresh = accessOf(newChild);
    if (!fresh || fresh->owner() != owner() || fresh->treeOf() != treeOf()) return E_INVALIDARG;
    xmlNodePtr parent = target(), oldNode = old->target(), newNode = fresh->target();
    // Replacing a node by itself changes nothing but still returns it.
    if (newNode != oldNode) {
        if (newNode->type == XML_DOCUMENT_NODE || isInclusiveAncestor(newNode, parent)) return E_FAIL;
        // The old node's place counts as free: a root element may be replaced by another.
        if (!mayContain(parent, newNode, oldNode)) return E_FAIL;
        // Linking first uses the old node as the position marker; after detach that place would be
        // lost. It also lets a node from inside the old one take its place: the inner node is
        // moved out before the old one goes.
        treeOf()->link(parent, newNode, oldNode);
        treeOf()->detach(oldNode);
    }
    if (!outOldChild) return S_OK;
    return nodeResult(oldNode, outOldChild);
}

template <class Base>
HRESULT NodeCore<Base>::cloneNode(VARIANT_BOOL deep, IXMLDOMNode** cloneRoot) {
    if (!cloneRoot) return E_POINTER;
    *cloneRoot = nullptr;
    auto guard = lock();
    xmlNodePtr n = target();
    // Documents and document types are not cloned.
    if (n->type == XML_DOCUMENT_NODE || n->type == XML_DTD_NODE) return E_NOTIMPL;
    std::shared_ptr<Tree> tree = treeOf();
    // In libxml2, 1 copies the whole subtree and 2 just the node with its attributes and
    // namespaces; 0 would drop the attributes. VARIANT_TRUE is -1, so deep cannot be passed as it
    // is.
    xmlNodePtr copy = xmlDocCopyNode(n, tree->doc(), deep ? 1 : 2);
    if (!copy) return E_OUTOFMEMORY;
    // The copy has no parent, so the tree takes charge of it as with created nodes. It belongs to
    // the same tree and can be inserted at once.
    tree->adopt(copy);
    *cloneRoot = owner()->objectOf(tree, copy).detach();
    return S_OK;
}

// ---- Serialisation and names

template <class Base>
HRESULT NodeCore<Base>::get_xml(BSTR* xmlString) {
    if (!xmlString) return E_POINTER;
    auto guard = lock();
    *xmlString = bstrOf(serializeNode(target()));
    return S_OK;
}

template <class Base>
HRESULT NodeCore<Base>::get_namespaceURI(BSTR* namespaceURI) {
    if (!namespaceURI) return E_POINTER;
    auto guard = lock();
    // The URI comes from a bound namespace, so an element made by createElement as p:item has the
    // prefix p but no URI.
    xmlNodePtr n = target();
    *namespaceURI = bstrOf(n->type == XML_ELEMENT_NODE && n->ns && n->ns->href
                               ? reinterpret_cast<const char*>(n->ns->href)
                               : "");
    return S_OK;
}

template <class Base>
HRESULT NodeCore<Base>::get_prefix(BSTR* prefixString) {
    if (!prefixString) return E_POINTER;
    auto guard = lock();
    // Searching the joined name covers both forms: a bound prefix that qualifiedName adds, and a
    // colon inside the name of a created element. For p:item the colon is at 1, and the first 1
    // character, p, is returned.
    std::string name = qualifiedName(target());
    size_t colon = name.find(':');
    bool prefixed = target()->type == XML_ELEMENT_NODE && colon != std::string::npos;
    *prefixString = bstrOf(prefixed ? name.substr(0, colon) : "");
    return S_OK;
}

template <class Base>
HRESULT NodeCore<Base>::get_baseName(BSTR* nameString) {
    if (!nameString) return E_POINTER;
    auto guard = lock();
    xmlNodePtr n = target();
    // Elements and processing instructions have a base name here. For p:item the part from
    // position 2, item, is returned; a name without a colon is returned whole.
    std::string name = n->type == XML_ELEMENT_NODE || n->type == XML_PI_NODE ? qualifiedName(n) : "";
    size_t colon = name.find(':');
    *nameString = bstrOf(colon == std::string::npos ? name : name.substr(colon + 1));
    return S_OK;
}

// A constant answer that does not look at the node, so no lock is needed; get_parsed works the
// same way.
template <class Base>
HRESULT NodeCore<Base>::get_specified(VARIANT_BOOL* isSpecified) {
    if (!isSpecified) return E_POINTER;
    *isSpecified = VARIANT_TRUE;
    return S_OK;
}

template <class Base>
HRESULT NodeCore<Base>::get_parsed(VARIANT_BOOL* isParsed) {
    if (!isParsed) return E_POINTER;
    *isParsed = VARIANT_TRUE;
    return S_OK;
}

// ---- Not provided: attribute maps, schemas and data types, transformations, queries.

template <class Base>
HRESULT NodeCore<Base>::get_attributes(IDispatch** attributeMap) {
    if (attributeMap) *attributeMap = nullptr;
    return E_NOTIMPL;
}
template <class Base>
HRESULT NodeCore<Base>::get_definition(IXMLDOMNode** definitionNode) {
    if (definitionNode) *definitionNode = nullptr;
    return E_NOTIMPL;
}
// The VARIANT is initialised even though the call fails, so the caller can clear it without
// reading garbage.
template <class Base>
HRESULT NodeCore<Base>::get_nodeTypedValue(VARIANT* typedValue) {
    if (typedValue) VariantInit(typedValue);
    return E_NOTIMPL;
}
template <class Base>
HRESULT NodeCore<Base>::put_nodeTypedValue(VARIANT) {
    return E_NOTIMPL;
}
template <class Base>
HRESULT NodeCore<Base>::get_dataType(VARIANT* dataTypeName) {
    // Unlike its neighbours this one succeeds: VT_NULL with S_FALSE says that the node has no data
    // type, which callers can take as an answer.
    if (!dataTypeName) return E_POINTER;
    VariantInit(dataTypeName);
    dataTypeName->vt = VT_NULL;
    return S_FALSE;
}
template <class Base>
HRESULT NodeCore<Base>::put_dataType(BSTR) {
    return E_NOTIMPL;
}
template <class Base>
HRESULT NodeCore<Base>::transformNode(IXMLDOMNode*, BSTR* xmlString) {
    if (xmlString) *xmlString = nullptr;
    return E_NOTIMPL;
}
template <class Base>
HRESULT NodeCore<Base>::selectNodes(BSTR, IXMLDOMNodeList** resultList) {
    if (resultList) *resultList = nullptr;
    return E_NOTIMPL;
}
template <class Base>
HRESULT NodeCore<Base>::selectSingleNode(BSTR, IXMLDOMNode** resultNode) {
    if (resultNode) *resultNode = nullptr;
    return E_NOTIMPL;
}
template <class Base>
HRESULT NodeCore<Base>::transformNodeToObject(IXMLDOMNode*, VARIANT) {
    return E_NOTIMPL;
}

// The member bodies are in this source file, so the two bases in use, for Node and Document, are
// instantiated here. This must stay below the definitions, and a further base needs its own line
// or its users will not link.
template class NodeCore<IXMLDOMElement>;
template class NodeCore<IXMLDOMDocument>;

}  // namespace trellis::xml
