// The DOM's COM objects: the document, node objects and node lists. Internal to libtrellis_xml.
//
// Locking: every call takes its document's (recursive) lock, so that a document and its nodes may be
// used from any thread. Identity: a libxml2 node has at most one node object at a time (node->_private),
// so the same node always answers with the same object while anyone holds it. Lifetime: a node object
// holds its document object and its tree.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "automation/typelib.h"
#include "base/object.h"
#include "xml/tree.h"
#include "xmldom.h"

namespace trellis::xml {

class Document;

// Not an interface: QueryInterface for IID_NodeAccess gives the object behind one of this library's node
// interfaces, without AddRef (valid while the caller holds that interface). Other objects answer
// E_NOINTERFACE, so a node of another implementation is told apart.
inline constexpr IID IID_NodeAccess{0x6A3C1E52, 0x94B0, 0x4D1F, {0x8C, 0x27, 0x3B, 0x5E, 0x11, 0xA0, 0x7D, 0x42}};

struct NodeAccess {
    virtual Document* owner() = 0;
    // Under the owner's lock.
    virtual xmlNodePtr target() = 0;
    virtual std::shared_ptr<Tree> treeOf() = 0;
};

NodeAccess* accessOf(IUnknown* node);

// The type information of one of the library's interfaces, from its own type library (loaded once).
HRESULT typeInfoOf(REFIID iid, ITypeInfo** out);

// Text conversions at the interface: BSTR (UTF-16) to and from libxml2's UTF-8.
BSTR bstrOf(const std::string& utf8);
std::string utf8Of(BSTR text);
// Is every character allowed in an XML document (no NUL, no control characters but tab, CR and LF, no
// unpaired surrogate, no U+FFFE or U+FFFF)? Text that is not could be saved but not loaded again.
bool isXmlText(BSTR text);

// The IXMLDOMNode part, shared by the document and the other nodes.
template <class Base>
class NodeCore : public Base, public NodeAccess {
public:
    // IDispatch, from the type information of the object's most derived interface.
    HRESULT GetTypeInfoCount(UINT* pctinfo) override;
    HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) override;
    HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                   VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override;

    HRESULT get_nodeName(BSTR* name) override;
    HRESULT get_nodeValue(VARIANT* value) override;
    HRESULT put_nodeValue(VARIANT value) override;
    HRESULT get_nodeType(DOMNodeType* type) override;
    HRESULT get_parentNode(IXMLDOMNode** parent) override;
    HRESULT get_childNodes(IXMLDOMNodeList** childList) override;
    HRESULT get_firstChild(IXMLDOMNode** firstChild) override;
    HRESULT get_lastChild(IXMLDOMNode** lastChild) override;
    HRESULT get_previousSibling(IXMLDOMNode** previousSibling) override;
    HRESULT get_nextSibling(IXMLDOMNode** nextSibling) override;
    HRESULT get_attributes(IDispatch** attributeMap) override;
    HRESULT insertBefore(IXMLDOMNode* newChild, VARIANT refChild, IXMLDOMNode** outNewChild) override;
    HRESULT replaceChild(IXMLDOMNode* newChild, IXMLDOMNode* oldChild, IXMLDOMNode** outOldChild) override;
    HRESULT removeChild(IXMLDOMNode* childNode, IXMLDOMNode** oldChild) override;
    HRESULT appendChild(IXMLDOMNode* newChild, IXMLDOMNode** outNewChild) override;
    HRESULT hasChildNodes(VARIANT_BOOL* hasChild) override;
    HRESULT get_ownerDocument(IXMLDOMDocument** XMLDOMDocument) override;
    HRESULT cloneNode(VARIANT_BOOL deep, IXMLDOMNode** cloneRoot) override;
    HRESULT get_nodeTypeString(BSTR* nodeType) override;
    HRESULT get_text(BSTR* text) override;
    HRESULT put_text(BSTR text) override;
    HRESULT get_specified(VARIANT_BOOL* isSpecified) override;
    HRESULT get_definition(IXMLDOMNode** definitionNode) override;
    HRESULT get_nodeTypedValue(VARIANT* typedValue) override;
    HRESULT put_nodeTypedValue(VARIANT typedValue) override;
    HRESULT get_dataType(VARIANT* dataTypeName) override;
    HRESULT put_dataType(BSTR dataTypeName) override;
    HRESULT get_xml(BSTR* xmlString) override;
    HRESULT transformNode(IXMLDOMNode* stylesheet, BSTR* xmlString) override;
    HRESULT selectNodes(BSTR queryString, IXMLDOMNodeList** resultList) override;
    HRESULT selectSingleNode(BSTR queryString, IXMLDOMNode** resultNode) override;
    HRESULT get_parsed(VARIANT_BOOL* isParsed) override;
    HRESULT get_namespaceURI(BSTR* namespaceURI) override;
    HRESULT get_prefix(BSTR* prefixString) override;
    HRESULT get_baseName(BSTR* nameString) override;
    HRESULT transformNodeToObject(IXMLDOMNode* stylesheet, VARIANT outputObject) override;

protected:
    virtual ~NodeCore() = default;
    // The interface whose type information describes this object.
    virtual const IID& dispatchIid() = 0;
    std::unique_lock<std::recursive_mutex> lock();
    // Inserts newChild before ref (null: last) among this node's children, checking the move.
    HRESULT insert(IXMLDOMNode* newChild, xmlNodePtr ref, IXMLDOMNode** out);
    HRESULT nodeResult(xmlNodePtr n, IXMLDOMNode** out);
};

// Any node but the document: element, text, CDATA section, comment, processing instruction, document
// type. It answers IXMLDOMElement only when it is an element.
class Node final : public NodeCore<IXMLDOMElement> {
public:
    Node(Document* owner, std::shared_ptr<Tree> tree, xmlNodePtr node);

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;

    Document* owner() override { return owner_; }
    xmlNodePtr target() override { return node_; }
    std::shared_ptr<Tree> treeOf() override { return tree_; }

    HRESULT get_tagName(BSTR* tagName) override;
    HRESULT getAttribute(BSTR name, VARIANT* value) override;
    HRESULT setAttribute(BSTR name, VARIANT value) override;
    HRESULT removeAttribute(BSTR name) override;
    HRESULT getAttributeNode(BSTR name, IDispatch** attributeNode) override;
    HRESULT setAttributeNode(IDispatch* DOMAttribute, IDispatch** attributeNode) override;
    HRESULT removeAttributeNode(IDispatch* DOMAttribute, IDispatch** attributeNode) override;
    HRESULT getElementsByTagName(BSTR tagName, IXMLDOMNodeList** resultList) override;
    HRESULT normalize() override;

protected:
    const IID& dispatchIid() override;

private:
    ~Node() override = default;
    bool isElement() const { return node_->type == XML_ELEMENT_NODE; }

    Document* owner_;  // AddRef'd
    std::shared_ptr<Tree> tree_;
    xmlNodePtr node_;
    std::atomic<ULONG> count_{0};
};

class Document final : public NodeCore<IXMLDOMDocument> {
public:
    Document();

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;

    Document* owner() override { return this; }
    xmlNodePtr target() override { return reinterpret_cast<xmlNodePtr>(tree_->doc()); }
    std::shared_ptr<Tree> treeOf() override { return tree_; }

    std::recursive_mutex& mutex() { return mutex_; }
    // The object of a node of one of this document's trees (new or the one it has), or this document
    // for a document node. Under the lock.
    ComPtr<IXMLDOMNode> objectOf(const std::shared_ptr<Tree>& tree, xmlNodePtr node);

    HRESULT get_doctype(IDispatch** documentType) override;
    HRESULT get_implementation(IDispatch** impl) override;
    HRESULT get_documentElement(IXMLDOMElement** DOMElement) override;
    HRESULT putref_documentElement(IXMLDOMElement* DOMElement) override;
    HRESULT createElement(BSTR tagName, IXMLDOMElement** element) override;
    HRESULT createDocumentFragment(IDispatch** docFrag) override;
    HRESULT createTextNode(BSTR data, IDispatch** text) override;
    HRESULT createComment(BSTR data, IDispatch** comment) override;
    HRESULT createCDATASection(BSTR data, IDispatch** cdata) override;
    HRESULT createProcessingInstruction(BSTR target, BSTR data, IDispatch** pi) override;
    HRESULT createAttribute(BSTR name, IDispatch** attribute) override;
    HRESULT createEntityReference(BSTR name, IDispatch** entityRef) override;
    HRESULT getElementsByTagName(BSTR tagName, IXMLDOMNodeList** resultList) override;
    HRESULT createNode(VARIANT Type, BSTR name, BSTR namespaceURI, IXMLDOMNode** node) override;
    HRESULT nodeFromID(BSTR idString, IXMLDOMNode** node) override;
    HRESULT load(VARIANT xmlSource, VARIANT_BOOL* isSuccessful) override;
    HRESULT get_readyState(int32_t* value) override;
    HRESULT get_parseError(IDispatch** errorObj) override;
    HRESULT get_url(BSTR* urlString) override;
    HRESULT get_async(VARIANT_BOOL* isAsync) override;
    HRESULT put_async(VARIANT_BOOL isAsync) override;
    HRESULT abort() override;
    HRESULT loadXML(BSTR bstrXML, VARIANT_BOOL* isSuccessful) override;
    HRESULT save(VARIANT destination) override;
    HRESULT get_validateOnParse(VARIANT_BOOL* isValidating) override;
    HRESULT put_validateOnParse(VARIANT_BOOL isValidating) override;
    HRESULT get_resolveExternals(VARIANT_BOOL* isResolving) override;
    HRESULT put_resolveExternals(VARIANT_BOOL isResolving) override;
    HRESULT get_preserveWhiteSpace(VARIANT_BOOL* isPreserving) override;
    HRESULT put_preserveWhiteSpace(VARIANT_BOOL isPreserving) override;
    HRESULT put_onreadystatechange(VARIANT readystatechangeSink) override;
    HRESULT put_ondataavailable(VARIANT ondataavailableSink) override;
    HRESULT put_ontransformnode(VARIANT ontransformnodeSink) override;

    // The reason the last load failed ("" after a good one); for diagnostics and tests.
    const std::string& lastError() const { return lastError_; }

protected:
    const IID& dispatchIid() override { return IID_IXMLDOMDocument; }

private:
    ~Document() override = default;
    // Makes a node for the current tree and hands out its object as I.
    template <class I>
    HRESULT created(xmlNodePtr node, I** out);
    // Installs a parsed tree, or an empty one when parsing failed.
    void install(std::shared_ptr<Tree> tree, std::string reason, VARIANT_BOOL* isSuccessful);

    std::recursive_mutex mutex_;
    std::shared_ptr<Tree> tree_;
    std::atomic<ULONG> count_{0};
    std::u16string url_;
    bool hasUrl_ = false;
    VARIANT_BOOL async_ = VARIANT_TRUE;
    VARIANT_BOOL validateOnParse_ = VARIANT_TRUE;
    VARIANT_BOOL resolveExternals_ = VARIANT_FALSE;
    VARIANT_BOOL preserveWhiteSpace_ = VARIANT_FALSE;
    std::string lastError_;
};

// A node list: the live children of a node, or a fixed list of nodes (elements by tag name).
class NodeList final : public Object<IXMLDOMNodeList> {
public:
    // The children of parent (a node object of owner).
    NodeList(Document* owner, ComPtr<IUnknown> parentObject, std::shared_ptr<Tree> tree, xmlNodePtr parent);
    // A fixed list.
    NodeList(Document* owner, std::vector<ComPtr<IXMLDOMNode>> nodes);

    HRESULT GetTypeInfoCount(UINT* pctinfo) override;
    HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) override;
    HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                   VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override;

    HRESULT get_item(int32_t index, IXMLDOMNode** listItem) override;
    HRESULT get_length(int32_t* listLength) override;
    HRESULT nextNode(IXMLDOMNode** nextItem) override;
    HRESULT reset() override;
    HRESULT get__newEnum(IUnknown** ppUnk) override;

private:
    ~NodeList() override;
    xmlNodePtr childAt(int32_t index);  // under the lock
    int32_t count();                     // under the lock

    Document* owner_;  // AddRef'd
    ComPtr<IUnknown> parentObject_;
    std::shared_ptr<Tree> tree_;
    xmlNodePtr parent_ = nullptr;
    std::vector<ComPtr<IXMLDOMNode>> fixed_;
    bool live_;
    int32_t cursor_ = 0;
    // Where the last item was, valid while the tree's generation is the same: walking a list in order
    // costs one step per item.
    unsigned long cachedGeneration_ = ~0ul;
    int32_t cachedIndex_ = -1;
    xmlNodePtr cachedNode_ = nullptr;
    int32_t cachedCount_ = -1;
};

// The element descendants of root named wanted ("*": all), in document order. Under the lock.
std::vector<ComPtr<IXMLDOMNode>> elementsNamed(Document* owner, const std::shared_ptr<Tree>& tree, xmlNodePtr root,
                                               const std::string& wanted);
// The DOM type of a libxml2 node.
DOMNodeType domTypeOf(xmlNodePtr node);
// Can child become a child of parent (leaving: a child of parent about to go, whose place counts free)?
bool mayContain(xmlNodePtr parent, xmlNodePtr child, xmlNodePtr leaving = nullptr);

}  // namespace trellis::xml
