// Small helpers for the DOM's tests: owned BSTRs and VARIANTs, files in a temporary directory, and
// the document calls the tests make most.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/object.h"
#include "base/text.h"
#include "xml/dom.h"

namespace trellis::xml::testing {

// Wraps BSTRs and VARIANTs so that they are freed at scope end, and turns the DOM's out-parameter
// calls into functions that return plain values. Text goes in as UTF-8 and is converted to UTF-16
// on the way to the DOM and back on the way out. Most wrappers check the HRESULT themselves, while
// save and putText hand it to the test.
struct Bstr {
    BSTR b = nullptr;
    Bstr() = default;
    // The length is passed along, so text with a zero character inside is kept whole.
    explicit Bstr(std::u16string_view s) : b(SysAllocStringLen(s.data(), UINT(s.size()))) {}
    explicit Bstr(const std::string& utf8) : Bstr(std::u16string_view(toUtf16(utf8))) {}
    Bstr(const Bstr&) = delete;
    ~Bstr() { SysFreeString(b); }
    // For out parameters: the old string is freed first, so one Bstr can take several results in
    // turn.
    BSTR* put() {
        SysFreeString(b);
        b = nullptr;
        return &b;
    }
    std::string utf8() const { return b ? toUtf8(std::u16string_view(b, SysStringLen(b))) : std::string(); }
};

// Not copyable, because two copies would both clear the same string or object.
struct Var {
    VARIANT v;
    Var() { VariantInit(&v); }
    explicit Var(const std::string& utf8) : Var() {
        std::u16string s = toUtf16(utf8);
        v.vt = VT_BSTR;
        v.bstrVal = SysAllocStringLen(s.data(), UINT(s.size()));
    }
    Var(const Var&) = delete;
    ~Var() { VariantClear(&v); }
};

// A file that cannot be opened reads as an empty string.
inline std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeBytes(const std::string& path, const std::string& bytes) {
    // The stream is closed on return, so the bytes are in the file before a test loads it.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline ComPtr<IXMLDOMDocument> newDocument() {
    ComPtr<IXMLDOMDocument> doc;
    EXPECT_EQ(createDocument(IID_IXMLDOMDocument, doc.putVoid()), S_OK);
    return doc;
}

inline bool load(IXMLDOMDocument* doc, const std::string& path) {
    Var source(path);
    VARIANT_BOOL ok = VARIANT_TRUE;
    HRESULT hr = doc->load(source.v, &ok);
    // The flag and the HRESULT must agree: S_OK with true, S_FALSE with false. A failed load is
    // therefore a valid answer and not a test failure.
    EXPECT_EQ(hr, ok ? S_OK : S_FALSE) << path;
    return ok == VARIANT_TRUE;
}

inline bool loadXml(IXMLDOMDocument* doc, const std::string& text) {
    Bstr b(text);
    VARIANT_BOOL ok = VARIANT_TRUE;
    // Only the flag is looked at here; the HRESULT is dropped.
    doc->loadXML(b.b, &ok);
    return ok == VARIANT_TRUE;
}

inline HRESULT save(IXMLDOMDocument* doc, const std::string& path) {
    Var target(path);
    return doc->save(target.v);
}

inline std::string textOf(IXMLDOMNode* node) {
    Bstr t;
    EXPECT_EQ(node->get_text(t.put()), S_OK);
    return t.utf8();
}

inline std::string nameOf(IXMLDOMNode* node) {
    Bstr t;
    EXPECT_EQ(node->get_nodeName(t.put()), S_OK);
    return t.utf8();
}

inline std::string xmlOf(IXMLDOMNode* node) {
    Bstr t;
    EXPECT_EQ(node->get_xml(t.put()), S_OK);
    return t.utf8();
}

inline int32_t lengthOf(IXMLDOMNode* node) {
    ComPtr<IXMLDOMNodeList> list;
    EXPECT_EQ(node->get_childNodes(list.put()), S_OK);
    // Starts at a value that no list has, so a call that sets nothing is not taken for an empty
    // list.
    int32_t n = -1;
    EXPECT_EQ(list->get_length(&n), S_OK);
    return n;
}

// Null if the node has no child; nothing is expected here, so the caller must know.
inline ComPtr<IXMLDOMNode> firstChild(IXMLDOMNode* node) {
    ComPtr<IXMLDOMNode> child;
    node->get_firstChild(child.put());
    return child;
}

inline ComPtr<IXMLDOMElement> element(IXMLDOMDocument* doc, const std::string& name) {
    ComPtr<IXMLDOMElement> e;
    Bstr n(name);
    EXPECT_EQ(doc->createElement(n.b, e.put()), S_OK) << name;
    return e;
}

inline HRESULT putText(IXMLDOMNode* node, const std::string& text) {
    Bstr t(text);
    return node->put_text(t.b);
}

}  // namespace trellis::xml::testing
