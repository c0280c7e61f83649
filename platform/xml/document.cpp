// The document object: the document node, node creation, load and save.
#include <libxml/tree.h>

#include "base/text.h"
#include "xml/objects.h"
#include "xml/parse.h"
#include "xml/save.h"

namespace trellis::xml {
namespace {

// The text of a VARIANT argument given by value or by reference (as Basic passes it).
HRESULT textArgument(const VARIANT& in, std::u16string& out) {
    // Two variants keep the steps apart: direct is the argument with any by-reference wrapping
    // removed by VariantCopyInd, text is its string form. Each is cleared once it has served, and
    // the caller's VARIANT stays as it was.
    VARIANT direct, text;
    VariantInit(&direct);
    VariantInit(&text);
    if (FAILED(VariantCopyInd(&direct, &in))) return E_INVALIDARG;
    // Streams and other objects are not sources here; asking them for a default value would call them.
    HRESULT hr = direct.vt == VT_DISPATCH || direct.vt == VT_UNKNOWN ? E_INVALIDARG
                                                                   : VariantChangeType(&text, &direct, 0, VT_BSTR);
    VariantClear(&direct);
    if (FAILED(hr)) return E_INVALIDARG;
    // The length comes from SysStringLen, so a zero character inside the string does not cut it
    // short. A null BSTR counts as an empty string in COM and gives an empty result.
    out.assign(text.bstrVal ? text.bstrVal : u"", text.bstrVal ? SysStringLen(text.bstrVal) : 0);
    VariantClear(&text);
    return S_OK;
}

// xmlValidateQName returns 0 for a valid name and allows one prefix, so item and p:item pass while
// p:q:item fails.
bool isName(const std::string& name) { return !name.empty() && xmlValidateQName(BAD_CAST name.c_str(), 0) == 0; }

}  // namespace

// tree_ holds a tree from the start, and install puts an empty one in after a failed load, so the
// methods here use tree_->doc() without testing for null.
Document::Document() : tree_(Tree::empty()) {}

HRESULT Document::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // This answer is a borrowed pointer: the count is not raised, and accessOf, which asks for it,
    // has nothing to release. The interfaces below follow the usual COM rule and add a reference.
    if (IsEqualIID(riid, IID_NodeAccess)) {
        *ppv = static_cast<NodeAccess*>(this);
        return S_OK;
    }
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) || IsEqualIID(riid, IID_IXMLDOMNode) ||
        IsEqualIID(riid, IID_IXMLDOMDocument)) {
        *ppv = static_cast<IXMLDOMDocument*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

ULONG Document::AddRef() { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }

ULONG Document::Release() {
    // Acquire-release order makes what other threads did with the object visible to the one that
    // deletes it.
    ULONG left = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
}

// Gives the one COM object of a libxml2 node, so that asking twice for a node yields the same
// pointer while its object lives. The document node is this object itself; other nodes remember
// their Node in _private, and one is made when that is null. Call it with the document's mutex
// held, because Node::Release clears _private under that mutex.
ComPtr<IXMLDOMNode> Document::objectOf(const std::shared_ptr<Tree>& tree, xmlNodePtr node) {
    if (!node) return nullptr;
    if (node->type == XML_DOCUMENT_NODE) return ComPtr<IXMLDOMNode>(static_cast<IXMLDOMDocument*>(this));
    // _private was set from a Node*, so it is cast back to exactly that type before the step to an
    // interface base, which may shift the address.
    if (node->_private) return ComPtr<IXMLDOMNode>(static_cast<IXMLDOMElement*>(static_cast<Node*>(node->_private)));
    return ComPtr<IXMLDOMNode>::adopt(makeObject<Node>(this, tree, node));
}

// Last step of the create methods, run under their lock. The fresh node hangs nowhere yet, so the
// tree takes it over with adopt before it gets an object. The local ComPtr lets go on return, and
// the reference from QueryInterface is the caller's. A null node means that libxml2 could not
// allocate it.
template <class I>
HRESULT Document::created(xmlNodePtr node, I** out) {
    if (!node) return E_OUTOFMEMORY;
    tree_->adopt(node);
    ComPtr<IXMLDOMNode> object = objectOf(tree_, node);
    return object->QueryInterface(iidOf<I>(), reinterpret_cast<void**>(out));
}

// ---- The tree

HRESULT Document::get_documentElement(IXMLDOMElement** DOMElement) {
    if (!DOMElement) return E_POINTER;
    *DOMElement = nullptr;
    std::lock_guard guard(mutex_);
    xmlNodePtr root = xmlDocGetRootElement(tree_->doc());
    if (!root) return S_FALSE;
    return objectOf(tree_, root)->QueryInterface(IID_IXMLDOMElement, reinterpret_cast<void**>(DOMElement));
}

HRESULT Document::putref_documentElement(IXMLDOMElement* DOMElement) {
    std::lock_guard guard(mutex_);
    NodeAccess* fresh = accessOf(DOMElement);
    // A node from before the last load still names this document as its owner but belongs to the
    // earlier tree, so the tree is compared as well. A null argument fails here too, since
    // accessOf gives null for it.
    if (!fresh || fresh->owner() != this || fresh->treeOf() != tree_ || fresh->target()->type != XML_ELEMENT_NODE)
        return E_INVALIDARG;
    xmlNodePtr doc = reinterpret_cast<xmlNodePtr>(tree_->doc()), node = fresh->target();
    xmlNodePtr root = xmlDocGetRootElement(tree_->doc());
    if (root == node) return S_OK;
    // The new root is linked in front of the old one before that is detached, so it takes the same
    // place among the comments and processing instructions around it. Without an old root the
    // reference is null, as in appendChild.
    tree_->link(doc, node, root);
    if (root) tree_->detach(root);
    return S_OK;
}

HRESULT Document::createElement(BSTR tagName, IXMLDOMElement** element) {
    if (!element) return E_POINTER;
    *element = nullptr;
    std::string name = utf8Of(tagName);
    if (!isName(name)) return E_FAIL;
    std::lock_guard guard(mutex_);
    // No namespace is bound: for p:item the node's own name becomes the whole text p:item. That is
    // why get_prefix searches the name for a colon.
    return created(xmlNewDocNode(tree_->doc(), nullptr, BAD_CAST name.c_str(), nullptr), element);
}

HRESULT Document::createTextNode(BSTR data, IDispatch** text) {
    if (!text) return E_POINTER;
    *text = nullptr;
    if (!isXmlText(data)) return E_INVALIDARG;
    std::string value = utf8Of(data);
    std::lock_guard guard(mutex_);
    return created(xmlNewDocTextLen(tree_->doc(), BAD_CAST value.data(), int(value.size())), text);
}

HRESULT Document::createComment(BSTR data, IDispatch** comment) {
    if (!comment) return E_POINTER;
    *comment = nullptr;
    if (!isXmlText(data)) return E_INVALIDARG;
    std::lock_guard guard(mutex_);
    // The UTF-8 temporary lives until the end of the full expression, and libxml2 has copied it
    // into the node by then.
    return created(xmlNewDocComment(tree_->doc(), BAD_CAST utf8Of(data).c_str()), comment);
}

HRESULT Document::createCDATASection(BSTR data, IDispatch** cdata) {
    if (!cdata) return E_POINTER;
    *cdata = nullptr;
    if (!isXmlText(data)) return E_INVALIDARG;
    std::string value = utf8Of(data);
    std::lock_guard guard(mutex_);
    return created(xmlNewCDataBlock(tree_->doc(), BAD_CAST value.data(), int(value.size())), cdata);
}

HRESULT Document::createProcessingInstruction(BSTR target, BSTR data, IDispatch** pi) {
    if (!pi) return E_POINTER;
    *pi = nullptr;
    std::string name = utf8Of(target);
    // isName would accept p:target, but the namespace rules allow no colon in the target of a
    // processing instruction.
    if (!isName(name) || name.find(':') != std::string::npos || !isXmlText(data)) return E_FAIL;
    std::lock_guard guard(mutex_);
    return created(xmlNewDocPI(tree_->doc(), BAD_CAST name.c_str(), BAD_CAST utf8Of(data).c_str()), pi);
}

HRESULT Document::createNode(VARIANT Type, BSTR name, BSTR namespaceURI, IXMLDOMNode** node) {
    if (!node) return E_POINTER;
    *node = nullptr;
    if (namespaceURI && SysStringLen(namespaceURI) > 0) return E_NOTIMPL;
    VARIANT type;
    VariantInit(&type);
    DOMNodeType kind = NODE_INVALID;
    // A number is tried first, so 1 and the string "1" both mean an element. A word such as
    // Element does not convert and is compared in lower case instead.
    if (SUCCEEDED(VariantChangeType(&type, &Type, 0, VT_I4))) {
        kind = DOMNodeType(type.lVal);
    } else if (SUCCEEDED(VariantChangeType(&type, &Type, 0, VT_BSTR))) {
        std::string t = lowerAscii(utf8Of(type.bstrVal));
        kind = t == "element" ? NODE_ELEMENT : t == "text" ? NODE_TEXT : t == "comment" ? NODE_COMMENT
               : t == "cdatasection" ? NODE_CDATA_SECTION : t == "processinginstruction" ? NODE_PROCESSING_INSTRUCTION
                                                                                       : NODE_INVALID;
    }
    VariantClear(&type);
    ComPtr<IDispatch> made;
    HRESULT hr = E_INVALIDARG;
    // One BSTR serves as the data of four kinds. It is freed after the switch and before the
    // failure return, so both outcomes release it.
    BSTR empty = SysAllocString(u"");
    switch (kind) {
        case NODE_ELEMENT: {
            ComPtr<IXMLDOMElement> e;
            hr = createElement(name, e.put());
            made = e;
            break;
        }
        case NODE_TEXT: hr = createTextNode(empty, made.put()); break;
        case NODE_COMMENT: hr = createComment(empty, made.put()); break;
        case NODE_CDATA_SECTION: hr = createCDATASection(empty, made.put()); break;
        case NODE_PROCESSING_INSTRUCTION: hr = createProcessingInstruction(name, empty, made.put()); break;
        // The number 2, an attribute, is a kind that is not created here and gives E_NOTIMPL. The
        // word attribute matched nothing above, so it arrives as NODE_INVALID and gives
        // E_INVALIDARG.
        default: hr = kind == NODE_INVALID ? E_INVALIDARG : E_NOTIMPL; break;
    }
    SysFreeString(empty);
    if (FAILED(hr)) return hr;
    return made->QueryInterface(IID_IXMLDOMNode, reinterpret_cast<void**>(node));
}

HRESULT Document::getElementsByTagName(BSTR tagName, IXMLDOMNodeList** resultList) {
    if (!resultList) return E_POINTER;
    std::lock_guard guard(mutex_);
    *resultList = makeObject<NodeList>(this, elementsNamed(this, tree_, target(), utf8Of(tagName)));
    return S_OK;
}

// ---- Load and save

void Document::install(std::shared_ptr<Tree> tree, std::string reason, VARIANT_BOOL* isSuccessful) {
    // Runs under the caller's lock. good is read before the move empties tree, as load and loadXML
    // also do. Objects of the old tree keep it alive through their own shared_ptr, but the editing
    // methods refuse them from here on.
    bool good = tree != nullptr;
    tree_ = good ? std::move(tree) : Tree::empty();
    lastError_ = good ? std::string() : std::move(reason);
    if (isSuccessful) *isSuccessful = good ? VARIANT_TRUE : VARIANT_FALSE;
}

HRESULT Document::load(VARIANT xmlSource, VARIANT_BOOL* isSuccessful) {
    if (isSuccessful) *isSuccessful = VARIANT_FALSE;
    std::u16string source;
    HRESULT hr = textArgument(xmlSource, source);
    // An unusable argument leaves the content and URL untouched. Failures further down do not:
    // they empty the document and return S_FALSE.
    if (FAILED(hr)) return hr;
    std::lock_guard guard(mutex_);
    // Recorded before the file is read, so get_url reports the address even when the load fails.
    url_ = source;
    hasUrl_ = true;
    std::optional<std::string> path = localPath(source);
    std::string bytes, reason;
    std::shared_ptr<Tree> tree;
    if (!path) {
        reason = "only local files can be loaded";
    } else if (FAILED(hr = readFile(findIgnoringCase(*path), bytes))) {
        reason = "the file cannot be read (0x" + [&] {
            // Eight hexadecimal digits and the terminating zero: 0x80070002 is written as
            // 80070002.
            char text[9];
            snprintf(text, sizeof text, "%08X", unsigned(hr));
            return std::string(text);
        }() + ")";
    } else {
        tree = parseDocument(bytes, false, preserveWhiteSpace_ != VARIANT_FALSE, reason);
    }
    bool good = tree != nullptr;
    install(std::move(tree), std::move(reason), isSuccessful);
    return good ? S_OK : S_FALSE;
}

HRESULT Document::loadXML(BSTR bstrXML, VARIANT_BOOL* isSuccessful) {
    if (isSuccessful) *isSuccessful = VARIANT_FALSE;
    std::lock_guard guard(mutex_);
    // Text has no address, so the URL of an earlier load goes, and get_url returns S_FALSE.
    url_.clear();
    hasUrl_ = false;
    std::string reason;
    // The parser gets UTF-8 made from the UTF-16 argument here, with true as second argument; load
    // hands over the file's own bytes with false.
    std::shared_ptr<Tree> tree = parseDocument(utf8Of(bstrXML), true, preserveWhiteSpace_ != VARIANT_FALSE, reason);
    bool good = tree != nullptr;
    install(std::move(tree), std::move(reason), isSuccessful);
    return good ? S_OK : S_FALSE;
}

HRESULT Document::save(VARIANT destination) {
    std::u16string target;
    HRESULT hr = textArgument(destination, target);
    if (FAILED(hr)) return hr;
    std::optional<std::string> path = localPath(target);
    if (!path) return E_INVALIDARG;
    // Held until the file is written, so other threads cannot edit the tree during serialisation.
    std::lock_guard guard(mutex_);
    return writeFileReplacing(findIgnoringCase(*path), serializeDocument(tree_->doc()));
}

// hasUrl_ tells "no URL" from a URL that is an empty string: the first gives null and S_FALSE.
HRESULT Document::get_url(BSTR* urlString) {
    if (!urlString) return E_POINTER;
    std::lock_guard guard(mutex_);
    *urlString = hasUrl_ ? SysAllocStringLen(url_.data(), UINT(url_.size())) : nullptr;
    return hasUrl_ ? S_OK : S_FALSE;
}

HRESULT Document::get_readyState(int32_t* value) {
    if (!value) return E_POINTER;
    *value = 4;  // loads finish before they return: always "completed"
    return S_OK;
}

HRESULT Document::abort() { return S_OK; }

// The switches are kept and read back. Loading is always synchronous, never validates and never resolves
// external resources, whatever they say.
#define TRELLIS_XML_SWITCH(Name, member)                         \
    HRESULT Document::get_##Name(VARIANT_BOOL* value) {          \
        if (!value) return E_POINTER;                            \
        std::lock_guard guard(mutex_);                           \
        *value = member;                                         \
        return S_OK;                                             \
    }                                                            \
    HRESULT Document::put_##Name(VARIANT_BOOL value) {           \
        std::lock_guard guard(mutex_);                           \
        member = value ? VARIANT_TRUE : VARIANT_FALSE;           \
        return S_OK;                                             \
    }
// Any non-zero value is stored as VARIANT_TRUE, so putting 1 reads back as -1. Of the four, load
// and loadXML consult preserveWhiteSpace_, which therefore affects the next load and not the
// current tree.
TRELLIS_XML_SWITCH(async, async_)
TRELLIS_XML_SWITCH(validateOnParse, validateOnParse_)
TRELLIS_XML_SWITCH(resolveExternals, resolveExternals_)
TRELLIS_XML_SWITCH(preserveWhiteSpace, preserveWhiteSpace_)
#undef TRELLIS_XML_SWITCH

// ---- Not provided

HRESULT Document::get_doctype(IDispatch** documentType) {
    if (documentType) *documentType = nullptr;
    return E_NOTIMPL;
}
HRESULT Document::get_implementation(IDispatch** impl) {
    if (impl) *impl = nullptr;
    return E_NOTIMPL;
}
HRESULT Document::createDocumentFragment(IDispatch** docFrag) {
    if (docFrag) *docFrag = nullptr;
    return E_NOTIMPL;
}
HRESULT Document::createAttribute(BSTR, IDispatch** attribute) {
    if (attribute) *attribute = nullptr;
    return E_NOTIMPL;
}
HRESULT Document::createEntityReference(BSTR, IDispatch** entityRef) {
    if (entityRef) *entityRef = nullptr;
    return E_NOTIMPL;
}
HRESULT Document::nodeFromID(BSTR, IXMLDOMNode** node) {
    if (node) *node = nullptr;
    return E_NOTIMPL;
}
HRESULT Document::get_parseError(IDispatch** errorObj) {
    if (errorObj) *errorObj = nullptr;
    return E_NOTIMPL;
}
HRESULT Document::put_onreadystatechange(VARIANT) { return E_NOTIMPL; }
HRESULT Document::put_ondataavailable(VARIANT) { return E_NOTIMPL; }
HRESULT Document::put_ontransformnode(VARIANT) { return E_NOTIMPL; }

}  // namespace trellis::xml
