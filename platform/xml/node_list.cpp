// Node lists: a node's children (live: they follow every change) or a fixed list of nodes.
#include "automation/dispatch.h"
#include "xml/objects.h"

namespace trellis::xml {

NodeList::NodeList(Document* owner, ComPtr<IUnknown> parentObject, std::shared_ptr<Tree> tree, xmlNodePtr parent)
    : owner_(owner), parentObject_(std::move(parentObject)), tree_(std::move(tree)), parent_(parent), live_(true) {
    owner_->AddRef();
}

NodeList::NodeList(Document* owner, std::vector<ComPtr<IXMLDOMNode>> nodes)
    : owner_(owner), fixed_(std::move(nodes)), live_(false) {
    owner_->AddRef();
}

NodeList::~NodeList() {
    {
        std::lock_guard guard(owner_->mutex());
        fixed_.clear();
        parentObject_.reset();
        tree_.reset();
    }
    owner_->Release();
}

int32_t NodeList::count() {
    if (!live_) return int32_t(fixed_.size());
    if (parent_->type == XML_DTD_NODE) return 0;
    if (cachedGeneration_ == tree_->generation() && cachedCount_ >= 0) return cachedCount_;
    if (cachedGeneration_ != tree_->generation()) cachedIndex_ = -1, cachedNode_ = nullptr;
    cachedGeneration_ = tree_->generation();
    int64_t n = 0;
    for (xmlNodePtr c = parent_->children; c; c = c->next) ++n;
    cachedCount_ = n > INT32_MAX ? INT32_MAX : int32_t(n);
    return cachedCount_;
}

xmlNodePtr NodeList::childAt(int32_t index) {
    if (index < 0 || parent_->type == XML_DTD_NODE) return nullptr;
    if (cachedGeneration_ != tree_->generation()) {
        cachedGeneration_ = tree_->generation();
        cachedIndex_ = -1, cachedNode_ = nullptr, cachedCount_ = -1;
    }
    xmlNodePtr n = parent_->children;
    int32_t i = 0;
    if (cachedNode_ && cachedIndex_ <= index) n = cachedNode_, i = cachedIndex_;
    for (; n && i < index; ++i) n = n->next;
    if (n) cachedNode_ = n, cachedIndex_ = i;
    return n;
}

HRESULT NodeList::get_item(int32_t index, IXMLDOMNode** listItem) {
    if (!listItem) return E_POINTER;
    *listItem = nullptr;
    std::lock_guard guard(owner_->mutex());
    if (!live_) {
        if (index < 0 || size_t(index) >= fixed_.size()) return S_FALSE;
        return fixed_[size_t(index)].copyTo(listItem);
    }
    xmlNodePtr n = childAt(index);
    if (!n) return S_FALSE;
    *listItem = owner_->objectOf(tree_, n).detach();
    return S_OK;
}

HRESULT NodeList::get_length(int32_t* listLength) {
    if (!listLength) return E_POINTER;
    std::lock_guard guard(owner_->mutex());
    *listLength = count();
    return S_OK;
}

HRESULT NodeList::nextNode(IXMLDOMNode** nextItem) {
    if (!nextItem) return E_POINTER;
    std::lock_guard guard(owner_->mutex());
    HRESULT hr = get_item(cursor_, nextItem);
    if (*nextItem) ++cursor_;
    return hr;
}

HRESULT NodeList::reset() {
    std::lock_guard guard(owner_->mutex());
    cursor_ = 0;
    return S_OK;
}

HRESULT NodeList::get__newEnum(IUnknown** ppUnk) {
    if (ppUnk) *ppUnk = nullptr;
    return E_NOTIMPL;
}

HRESULT NodeList::GetTypeInfoCount(UINT* pctinfo) {
    if (!pctinfo) return E_POINTER;
    *pctinfo = 1;
    return S_OK;
}

HRESULT NodeList::GetTypeInfo(UINT iTInfo, LCID, ITypeInfo** ppTInfo) {
    if (!ppTInfo) return E_POINTER;
    *ppTInfo = nullptr;
    if (iTInfo != 0) return DISP_E_BADINDEX;
    return typeInfoOf(IID_IXMLDOMNodeList, ppTInfo);
}

HRESULT NodeList::GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID, DISPID* rgDispId) {
    if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    ComPtr<ITypeInfo> info;
    HRESULT hr = typeInfoOf(IID_IXMLDOMNodeList, info.put());
    if (FAILED(hr)) return hr;
    return DispGetIDsOfNames(info.get(), rgszNames, cNames, rgDispId);
}

HRESULT NodeList::Invoke(DISPID dispIdMember, REFIID riid, LCID, WORD wFlags, DISPPARAMS* pDispParams,
                         VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) {
    if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    ComPtr<ITypeInfo> info;
    HRESULT hr = typeInfoOf(IID_IXMLDOMNodeList, info.put());
    if (FAILED(hr)) return hr;
    return DispInvoke(static_cast<IXMLDOMNodeList*>(this), info.get(), dispIdMember, wFlags, pDispParams,
                      pVarResult, pExcepInfo, puArgErr);
}

}  // namespace trellis::xml
