// Late-bound use through IDispatch (names looked up, then Invoke), the type information, and creation
// through COM by class and ProgID.
#include <algorithm>

#include "automation/typelib.h"
#include "com/com.h"
#include "dom_support.h"
#include "machine_fixture.h"

namespace trellis::xml::testing {
namespace {

// Drives the DOM as a script host would: idOf turns a name into a DISPID, call packs the arguments
// and invokes it, and object takes the interface out of a returned VARIANT for the next step.
// Results live in Var objects, which release them at the end of the test, while argument VARIANTs
// made by text are cleared by the test itself. The other tests check which interfaces a node kind
// answers to and how COM creates the class.
class DispatchTest : public trellis::testing::MachineTest {
protected:
    std::string path(const std::string& name) { return machine_.dir() + "/" + name; }

    DISPID idOf(IDispatch* object, const char16_t* name) {
        // GetIDsOfNames takes pointers to non-const strings, hence the cast.
        LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
        DISPID id = DISPID_UNKNOWN;
        EXPECT_EQ(object->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK) << toUtf8(name);
        return id;
    }
    // object.name(args...) or object.name as a property; arguments in source order.
    HRESULT call(IDispatch* object, const char16_t* name, WORD flags, std::vector<VARIANT> args, VARIANT* result) {
        // DISPPARAMS holds the arguments last first. The vector is a copy, but its VARIANTs are
        // shallow ones: strings and objects in them still belong to the caller, and nothing is
        // cleared here.
        std::reverse(args.begin(), args.end());
        DISPPARAMS params{args.data(), nullptr, UINT(args.size()), 0};
        DISPID put = DISPID_PROPERTYPUT;
        // In a property put the new value must be passed as a named argument with the id
        // DISPID_PROPERTYPUT.
        if (flags & DISPATCH_PROPERTYPUT) params.rgdispidNamedArgs = &put, params.cNamedArgs = 1;
        EXCEPINFO info{};
        UINT argErr = 0;
        return object->Invoke(idOf(object, name), IID_NULL, 0, flags, &params, result, &info, &argErr);
    }
    // A VARIANT of another type fails the test and gives null.
    ComPtr<IDispatch> object(const VARIANT& v) {
        EXPECT_EQ(v.vt, VT_DISPATCH);
        return v.vt == VT_DISPATCH ? ComPtr<IDispatch>(v.pdispVal) : nullptr;
    }
};

// The caller owns the string and must pass the VARIANT to VariantClear once the call is done. One
// made by number holds nothing to free.
VARIANT text(const char16_t* s) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(s);
    return v;
}

VARIANT number(int32_t n) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = n;
    return v;
}

TEST_F(DispatchTest, LateBoundAccountWalk) {
    writeBytes(path("acc.xml"),
               "<accounts><ACCOUNT><ACCOUNTNUMBER>7</ACCOUNTNUMBER><BALANCE>10</BALANCE></ACCOUNT></accounts>");
    ComPtr<IDispatch> doc;
    ASSERT_EQ(createDocument(IID_IDispatch, doc.putVoid()), S_OK);
    // Both flags together, as Basic sends them when the syntax does not tell a property from a
    // method; so one value serves childNodes and length as well as item.
    const WORD get = DISPATCH_PROPERTYGET | DISPATCH_METHOD;

    std::u16string file = toUtf16(path("acc.xml"));
    Var result;
    VARIANT arg = text(file.c_str());
    ASSERT_EQ(call(doc.get(), u"load", DISPATCH_METHOD, {arg}, &result.v), S_OK);
    VariantClear(&arg);
    EXPECT_EQ(result.v.vt, VT_BOOL);
    EXPECT_EQ(result.v.boolVal, VARIANT_TRUE);

    // Names are found without regard to case, as Basic writes them.
    Var root, list, account, accountChildren, balance, value, length;
    ASSERT_EQ(call(doc.get(), u"DocumentElement", get, {}, &root.v), S_OK);
    ASSERT_EQ(call(object(root.v).get(), u"childNodes", get, {}, &list.v), S_OK);
    ASSERT_EQ(call(object(list.v).get(), u"length", get, {}, &length.v), S_OK);
    EXPECT_EQ(length.v.vt, VT_I4);
    EXPECT_EQ(length.v.lVal, 1);
    ASSERT_EQ(call(object(list.v).get(), u"item", get, {number(0)}, &account.v), S_OK);
    // item is the list's default member.
    Var byDefault;
    {
        // Packed by hand because the default member is reached by the fixed id DISPID_VALUE, with
        // no name for call to look up.
        VARIANT zero = number(0);
        DISPPARAMS params{&zero, nullptr, 1, 0};
        EXCEPINFO info{};
        ASSERT_EQ(object(list.v)->Invoke(DISPID_VALUE, IID_NULL, 0, get, &params, &byDefault.v, &info, nullptr), S_OK);
    }
    // Two wrappers may differ as pointers, so identity is compared with sameObject.
    EXPECT_TRUE(sameObject(object(byDefault.v).get(), object(account.v).get()));
    ASSERT_EQ(call(object(account.v).get(), u"childNodes", get, {}, &accountChildren.v), S_OK);
    // Child 0 is ACCOUNTNUMBER, child 1 is BALANCE with the text 10.
    ASSERT_EQ(call(object(accountChildren.v).get(), u"item", get, {number(1)}, &balance.v), S_OK);
    ASSERT_EQ(call(object(balance.v).get(), u"text", get, {}, &value.v), S_OK);
    ASSERT_EQ(value.v.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(value.v.bstrVal), u"10");

    VARIANT newText = text(u"12.5");
    // A put has no result, so none is asked for.
    ASSERT_EQ(call(object(balance.v).get(), u"text", DISPATCH_PROPERTYPUT, {newText}, nullptr), S_OK);
    VariantClear(&newText);
    VARIANT target = text(file.c_str());
    ASSERT_EQ(call(doc.get(), u"save", DISPATCH_METHOD, {target}, nullptr), S_OK);
    VariantClear(&target);
    // The line end after the root comes from serializeDocument, which writes one behind each
    // top-level node.
    EXPECT_EQ(readBytes(path("acc.xml")),
              "<accounts><ACCOUNT><ACCOUNTNUMBER>7</ACCOUNTNUMBER><BALANCE>12.5</BALANCE></ACCOUNT></accounts>\n");

    // Building late-bound: createElement, appendChild, removeChild.
    Var created, appended, removed;
    VARIANT name = text(u"ACCOUNT");
    ASSERT_EQ(call(doc.get(), u"createElement", DISPATCH_METHOD, {name}, &created.v), S_OK);
    VariantClear(&name);
    VARIANT child;
    VariantInit(&child);
    child.vt = VT_DISPATCH;
    // The pointer is borrowed: created.v holds the reference for as long as child is used, so
    // child is never cleared. The same holds for account.v below.
    child.pdispVal = object(created.v).get();
    ASSERT_EQ(call(object(root.v).get(), u"appendChild", DISPATCH_METHOD, {child}, &appended.v), S_OK);
    EXPECT_TRUE(sameObject(object(appended.v).get(), object(created.v).get()));
    child.pdispVal = object(account.v).get();
    ASSERT_EQ(call(object(root.v).get(), u"removeChild", DISPATCH_METHOD, {child}, &removed.v), S_OK);
    Var xml;
    ASSERT_EQ(call(object(root.v).get(), u"xml", get, {}, &xml.v), S_OK);
    // The loaded account is gone and only the new, empty one is left. No line end follows, because
    // this is the text of a node and not of the document.
    EXPECT_EQ(std::u16string(xml.v.bstrVal), u"<accounts><ACCOUNT/></accounts>");

    // Unknown names and members of other interfaces.
    LPOLESTR unknown[] = {const_cast<LPOLESTR>(u"noSuchMember")};
    DISPID id = 0;
    EXPECT_EQ(doc->GetIDsOfNames(IID_NULL, unknown, 1, 0, &id), DISP_E_UNKNOWNNAME);
    ComPtr<IXMLDOMNode> textNode;
    ASSERT_TRUE(object(balance.v).get());
    // balance went out of the tree together with its account, but its object still answers.
    object(balance.v)->QueryInterface(IID_IXMLDOMNode, textNode.putVoid());
    // textNode is the BALANCE element itself; its first child is the text node that the put above
    // made.
    ComPtr<IXMLDOMNode> inner = firstChild(textNode.get());
    LPOLESTR tagName[] = {const_cast<LPOLESTR>(u"tagName")};
    EXPECT_EQ(inner->GetIDsOfNames(IID_NULL, tagName, 1, 0, &id), DISP_E_UNKNOWNNAME);  // a text node
    EXPECT_EQ(object(balance.v)->GetIDsOfNames(IID_NULL, tagName, 1, 0, &id), S_OK);      // an element
}

// The object behind a node answers only to the interfaces of its kind: a document is no element,
// an element no document, and a text node gives just the general node interface and IDispatch.
TEST_F(DispatchTest, InterfacesByNodeKind) {
    ComPtr<IXMLDOMDocument> doc = newDocument();
    ASSERT_TRUE(loadXml(doc.get(), "<r>t<!--c--></r>"));
    ComPtr<IXMLDOMNode> r = firstChild(doc.get());
    ComPtr<IXMLDOMNode> t = firstChild(r.get());
    struct Case {
        const char* name;
        IUnknown* object;
        const IID* iid;
        HRESULT expected;
    } cases[] = {
        {"document as document", doc.get(), &IID_IXMLDOMDocument, S_OK},
        {"document as element", doc.get(), &IID_IXMLDOMElement, E_NOINTERFACE},
        {"element as element", r.get(), &IID_IXMLDOMElement, S_OK},
        {"element as document", r.get(), &IID_IXMLDOMDocument, E_NOINTERFACE},
        {"text as node", t.get(), &IID_IXMLDOMNode, S_OK},
        {"text as element", t.get(), &IID_IXMLDOMElement, E_NOINTERFACE},
        {"text as dispatch", t.get(), &IID_IDispatch, S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop, so that an interface obtained in one case is released before
        // the next.
        ComPtr<IUnknown> p;
        EXPECT_EQ(c.object->QueryInterface(*c.iid, p.putVoid()), c.expected);
    }
    ComPtr<ITypeInfo> info;
    ASSERT_EQ(t->GetTypeInfo(0, 0, info.put()), S_OK);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
    // The type information of a text node describes the general node interface, which fits with
    // tagName being unknown on such a node.
    EXPECT_TRUE(IsEqualGUID(attr->guid, IID_IXMLDOMNode));
    // The attributes belong to the type information object and must go back to it before it is
    // released.
    info->ReleaseTypeAttr(attr);
}

TEST_F(DispatchTest, CreatedThroughComByClassAndProgId) {
    // S_OK and not S_FALSE: COM was not yet initialized on this thread.
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    // With version, without version, and in lower case: all three must lead to the same class.
    for (const char16_t* progId : {u"XmlDom.DOMDocument.1", u"XmlDom.DOMDocument", u"xmldom.domdocument"}) {
        CLSID clsid{};
        EXPECT_EQ(CLSIDFromProgID(progId, &clsid), S_OK) << toUtf8(progId);
        EXPECT_TRUE(IsEqualCLSID(clsid, CLSID_DOMDocument));
    }
    ComPtr<IXMLDOMDocument> doc;
    ASSERT_EQ(CoCreateInstance(CLSID_DOMDocument, nullptr, CLSCTX_INPROC_SERVER, IID_IXMLDOMDocument, doc.putVoid()),
              S_OK);
    EXPECT_TRUE(loadXml(doc.get(), "<a>b</a>"));
    EXPECT_EQ(textOf(doc.get()), "b");
    ComPtr<IUnknown> aggregated;
    // COM allows an outer object only together with IID_IUnknown. Asking for exactly that makes
    // the refusal one of aggregation and not of the interface.
    EXPECT_EQ(CoCreateInstance(CLSID_DOMDocument, doc.get(), CLSCTX_INPROC_SERVER, IID_IUnknown, aggregated.putVoid()),
              CLASS_E_NOAGGREGATION);
    // The last object must go before CoUninitialize, which may unload the library that holds its
    // code.
    doc.reset();
    CoUninitialize();
}

}  // namespace
}  // namespace trellis::xml::testing
