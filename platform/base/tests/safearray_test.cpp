/*
 * Tests SAFEARRAY creation, element access, locking, copying and resizing, with the ownership
 * rules for elements that hold resources. Putting an element stores the array's own copy or
 * reference, getting one gives the caller another, and destroying the array releases what it still
 * holds. Interface elements are checked through reference counts, and strings by comparing
 * pointers and contents. An array with outstanding locks refuses to be destroyed or resized, so
 * each lock has to be matched before cleanup.
 */
#include <gtest/gtest.h>

#include "base/oleauto.h"
#include "test_objects.h"

using basetest::refCount;

TEST(SafeArray, CreateMultiDimensional) {
    // Each bound is an element count followed by a lower bound, so {3, 1} covers indices 1 to 3.
    SAFEARRAYBOUND bounds[] = {{3, 1}, {2, 0}};  // dimension 1: 1..3, dimension 2: 0..1
    SAFEARRAY* sa = SafeArrayCreate(VT_I4, 2, bounds);
    ASSERT_NE(sa, nullptr);
    EXPECT_EQ(SafeArrayGetDim(sa), 2u);
    EXPECT_EQ(SafeArrayGetElemsize(sa), 4u);
    EXPECT_TRUE(sa->fFeatures & FADF_HAVEVARTYPE);
    VARTYPE vt = 0;
    EXPECT_EQ(SafeArrayGetVartype(sa, &vt), S_OK);
    EXPECT_EQ(vt, VT_I4);

    struct BoundRow {
        UINT dim;
        HRESULT hr;
        LONG lower, upper;
    } rows[] = {{1, S_OK, 1, 3}, {2, S_OK, 0, 1}, {0, DISP_E_BADINDEX, 0, 0}, {3, DISP_E_BADINDEX, 0, 0}};
    for (const BoundRow& r : rows) {
        LONG lo = -99, hi = -99;
        EXPECT_EQ(SafeArrayGetLBound(sa, r.dim, &lo), r.hr) << r.dim;
        EXPECT_EQ(SafeArrayGetUBound(sa, r.dim, &hi), r.hr) << r.dim;
        if (r.hr == S_OK) {
            EXPECT_EQ(lo, r.lower);
            EXPECT_EQ(hi, r.upper);
        }
    }

    for (LONG j = 0; j <= 1; ++j)
        for (LONG i = 1; i <= 3; ++i) {
            LONG idx[] = {i, j};
            // Encodes both indices in the value, so element (2, 1) holds 21 and a misplaced one is
            // easy to spot.
            LONG value = i * 10 + j;
            ASSERT_EQ(SafeArrayPutElement(sa, idx, &value), S_OK);
        }
    // The first dimension varies fastest.
    LONG* data = nullptr;
    ASSERT_EQ(SafeArrayAccessData(sa, reinterpret_cast<void**>(&data)), S_OK);
    LONG expected[] = {10, 20, 30, 11, 21, 31};
    for (int k = 0; k < 6; ++k) EXPECT_EQ(data[k], expected[k]);
    EXPECT_EQ(SafeArrayUnaccessData(sa), S_OK);

    LONG idx[] = {2, 1}, got = 0;
    EXPECT_EQ(SafeArrayGetElement(sa, idx, &got), S_OK);
    EXPECT_EQ(got, 21);
    void* cell = nullptr;
    EXPECT_EQ(SafeArrayPtrOfIndex(sa, idx, &cell), S_OK);
    // The offset is (2 - 1) + (1 - 0) * 3 = 4, since one step in dimension 2 passes over the three
    // elements of dimension 1.
    EXPECT_EQ(cell, data + 4);

    // Each dimension is tried just below and just above its range. The last row is the smallest
    // LONG, where subtracting the lower bound in 32 bits would overflow; it is written as a
    // difference because 2147483648 does not fit an int.
    LONG badIndices[][2] = {{0, 0}, {4, 0}, {1, -1}, {1, 2}, {-2147483647 - 1, 0}};
    for (auto& bad : badIndices) {
        LONG v = 0;
        EXPECT_EQ(SafeArrayGetElement(sa, bad, &v), DISP_E_BADINDEX);
        EXPECT_EQ(SafeArrayPutElement(sa, bad, &v), DISP_E_BADINDEX);
    }
    EXPECT_EQ(SafeArrayDestroy(sa), S_OK);
}

TEST(SafeArray, VectorAndTypes) {
    // Gives the element size and the feature flag expected for each type. The pointer types at 8
    // bytes and VARIANT at 24 are the sizes of a 64-bit build.
    struct Row {
        VARTYPE vt;
        UINT size;
        USHORT feature;
    } rows[] = {{VT_UI1, 1, 0}, {VT_I2, 2, 0}, {VT_BOOL, 2, 0}, {VT_R4, 4, 0}, {VT_ERROR, 4, 0}, {VT_R8, 8, 0},
                {VT_CY, 8, 0}, {VT_DATE, 8, 0}, {VT_I8, 8, 0}, {VT_BSTR, 8, FADF_BSTR},
                {VT_UNKNOWN, 8, FADF_UNKNOWN}, {VT_DISPATCH, 8, FADF_DISPATCH}, {VT_VARIANT, 24, FADF_VARIANT},
                {VT_DECIMAL, 16, 0}};
    for (const Row& r : rows) {
        SAFEARRAY* sa = SafeArrayCreateVector(r.vt, -2, 5);
        ASSERT_NE(sa, nullptr) << r.vt;
        EXPECT_EQ(SafeArrayGetElemsize(sa), r.size) << r.vt;
        EXPECT_EQ(sa->fFeatures & r.feature, r.feature);
        VARTYPE vt;
        EXPECT_EQ(SafeArrayGetVartype(sa, &vt), S_OK);
        EXPECT_EQ(vt, r.vt);
        LONG lo, hi;
        SafeArrayGetLBound(sa, 1, &lo);
        SafeArrayGetUBound(sa, 1, &hi);
        // Lower bound -2 with 5 elements ends at -2 + 5 - 1 = 2.
        EXPECT_EQ(lo, -2);
        EXPECT_EQ(hi, 2);
        EXPECT_EQ(SafeArrayDestroy(sa), S_OK);
    }
    // VT_EMPTY, VT_NULL and by-reference types cannot be element types, and creation reports this
    // with a null pointer.
    EXPECT_EQ(SafeArrayCreateVector(VT_EMPTY, 0, 1), nullptr);
    EXPECT_EQ(SafeArrayCreateVector(VT_NULL, 0, 1), nullptr);
    EXPECT_EQ(SafeArrayCreateVector(VT_I4 | VT_BYREF, 0, 1), nullptr);
    SAFEARRAYBOUND b{1, 0};
    EXPECT_EQ(SafeArrayCreate(VT_I4, 0, &b), nullptr);
    // An array of zero elements is valid and must be destroyed like any other, but it has no valid
    // index.
    SAFEARRAY* empty = SafeArrayCreateVector(VT_I4, 0, 0);
    ASSERT_NE(empty, nullptr);
    LONG i = 0, v;
    EXPECT_EQ(SafeArrayGetElement(empty, &i, &v), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayDestroy(empty), S_OK);
    EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);
    EXPECT_EQ(SafeArrayGetDim(nullptr), 0u);
}

TEST(SafeArray, BstrOwnership) {
    SAFEARRAY* sa = SafeArrayCreateVector(VT_BSTR, 0, 3);
    BSTR mine = SysAllocString(u"mine");
    LONG i = 1;
    // For a BSTR the string itself is passed, not its address, unlike the LONG elements above.
    EXPECT_EQ(SafeArrayPutElement(sa, &i, mine), S_OK);  // the array keeps its own copy
    BSTR* cells = static_cast<BSTR*>(sa->pvData);
    EXPECT_NE(cells[1], mine);
    EXPECT_EQ(std::u16string(cells[1]), u"mine");
    SysFreeString(mine);

    BSTR out = nullptr;
    EXPECT_EQ(SafeArrayGetElement(sa, &i, &out), S_OK);  // the caller gets its own copy
    EXPECT_NE(out, cells[1]);
    EXPECT_EQ(std::u16string(out), u"mine");
    SysFreeString(out);

    BSTR replaced = SysAllocString(u"replaced");
    EXPECT_EQ(SafeArrayPutElement(sa, &i, replaced), S_OK);  // frees the old element
    SysFreeString(replaced);
    // A null BSTR is a valid element: storing it frees the old string and leaves the cell null.
    EXPECT_EQ(SafeArrayPutElement(sa, &i, nullptr), S_OK);
    EXPECT_EQ(cells[1], nullptr);
    i = 2;
    BSTR last = SysAllocString(u"freed by destroy");
    SafeArrayPutElement(sa, &i, last);
    SysFreeString(last);
    // Index 0 was never set, so it reads back as a null string and not as an error.
    i = 0;
    EXPECT_EQ(SafeArrayGetElement(sa, &i, &out), S_OK);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(SafeArrayDestroy(sa), S_OK);  // leak checking covers the elements
}

TEST(SafeArray, VariantAndInterfaceOwnership) {
    int destroyed = 0;
    auto* obj = trellis::makeObject<basetest::PlainObject>(&destroyed);
    IUnknown* unk = obj->identity();

    SAFEARRAY* sa = SafeArrayCreateVector(VT_UNKNOWN, 0, 2);
    LONG i = 0;
    // Interface pointers are passed directly, as BSTRs are, and the array adds its own reference.
    EXPECT_EQ(SafeArrayPutElement(sa, &i, unk), S_OK);
    EXPECT_EQ(refCount(unk), 2u);
    IUnknown* out = nullptr;
    EXPECT_EQ(SafeArrayGetElement(sa, &i, &out), S_OK);
    EXPECT_EQ(out, unk);
    EXPECT_EQ(refCount(unk), 3u);
    out->Release();
    i = 1;
    SafeArrayPutElement(sa, &i, unk);
    // Releasing out brought the count to 2, and the second element raises it to 3.
    EXPECT_EQ(refCount(unk), 3u);
    SafeArrayPutElement(sa, &i, nullptr);  // releases the old element
    EXPECT_EQ(refCount(unk), 2u);

    SAFEARRAY* copy = nullptr;
    EXPECT_EQ(SafeArrayCopy(sa, &copy), S_OK);
    // Only element 0 holds a pointer by now, so the copy adds a single reference.
    EXPECT_EQ(refCount(unk), 3u);
    EXPECT_EQ(SafeArrayDestroy(copy), S_OK);
    EXPECT_EQ(SafeArrayDestroy(sa), S_OK);
    EXPECT_EQ(refCount(unk), 1u);

    SAFEARRAY* va = SafeArrayCreateVector(VT_VARIANT, 0, 2);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_UNKNOWN;
    // v takes no reference of its own, so it must not be cleared later; that would release one
    // belonging to obj.
    v.punkVal = unk;  // borrowed
    i = 0;
    EXPECT_EQ(SafeArrayPutElement(va, &i, &v), S_OK);
    EXPECT_EQ(refCount(unk), 2u);
    VARIANT s;
    VariantInit(&s);
    s.vt = VT_BSTR;
    s.bstrVal = SysAllocString(u"in a variant");
    i = 1;
    EXPECT_EQ(SafeArrayPutElement(va, &i, &s), S_OK);
    // Clearing s frees the original string. The array is unaffected, because its element holds a
    // separate copy.
    VariantClear(&s);
    VARIANT got;
    EXPECT_EQ(SafeArrayGetElement(va, &i, &got), S_OK);  // got need not be initialised
    EXPECT_EQ(got.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(got.bstrVal), u"in a variant");
    VariantClear(&got);
    EXPECT_EQ(SafeArrayDestroy(va), S_OK);
    EXPECT_EQ(refCount(unk), 1u);

    obj->Release();
    EXPECT_EQ(destroyed, 1);
}

TEST(SafeArray, Locking) {
    SAFEARRAY* sa = SafeArrayCreateVector(VT_I4, 0, 4);
    // An unlock without a matching lock is an error and must not take the count below zero.
    EXPECT_EQ(SafeArrayUnlock(sa), E_UNEXPECTED);
    EXPECT_EQ(SafeArrayLock(sa), S_OK);
    EXPECT_EQ(SafeArrayLock(sa), S_OK);
    EXPECT_EQ(sa->cLocks, 2u);
    EXPECT_EQ(SafeArrayDestroy(sa), DISP_E_ARRAYISLOCKED);
    SAFEARRAYBOUND nb{8, 0};
    EXPECT_EQ(SafeArrayRedim(sa, &nb), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(SafeArrayUnlock(sa), S_OK);
    void* data = nullptr;
    // Accessing the data also takes a lock. With one of the two earlier locks still held the count
    // is 2 again, so both calls below are needed before the array can be destroyed.
    EXPECT_EQ(SafeArrayAccessData(sa, &data), S_OK);
    EXPECT_EQ(data, sa->pvData);
    EXPECT_EQ(SafeArrayDestroy(sa), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(SafeArrayUnaccessData(sa), S_OK);
    EXPECT_EQ(SafeArrayUnlock(sa), S_OK);
    EXPECT_EQ(sa->cLocks, 0u);
    EXPECT_EQ(SafeArrayDestroy(sa), S_OK);
    EXPECT_EQ(SafeArrayLock(nullptr), E_INVALIDARG);
}

TEST(SafeArray, CopyIsDeep) {
    // The index ranges are 5 to 6 and -1 to 0, so the element at {6, 0} is the last in storage.
    SAFEARRAYBOUND bounds[] = {{2, 5}, {2, -1}};
    SAFEARRAY* sa = SafeArrayCreate(VT_BSTR, 2, bounds);
    LONG idx[] = {6, 0};
    BSTR text = SysAllocString(u"original");
    SafeArrayPutElement(sa, idx, text);
    SysFreeString(text);

    SAFEARRAY* copy = nullptr;
    ASSERT_EQ(SafeArrayCopy(sa, &copy), S_OK);
    ASSERT_NE(copy, sa);
    EXPECT_EQ(SafeArrayGetDim(copy), 2u);
    VARTYPE vt;
    EXPECT_EQ(SafeArrayGetVartype(copy, &vt), S_OK);
    EXPECT_EQ(vt, VT_BSTR);
    LONG lo;
    SafeArrayGetLBound(copy, 1, &lo);
    EXPECT_EQ(lo, 5);
    SafeArrayGetLBound(copy, 2, &lo);
    EXPECT_EQ(lo, -1);

    // Changing the source after the copy shows that the two arrays do not share strings.
    BSTR changed = SysAllocString(u"changed");
    SafeArrayPutElement(sa, idx, changed);
    SysFreeString(changed);
    BSTR out = nullptr;
    SafeArrayGetElement(copy, idx, &out);
    EXPECT_EQ(std::u16string(out), u"original");
    SysFreeString(out);

    EXPECT_EQ(SafeArrayDestroy(sa), S_OK);
    EXPECT_EQ(SafeArrayDestroy(copy), S_OK);
    // Copying a null array succeeds, and the junk value shows that the output is set to null.
    SAFEARRAY* none = reinterpret_cast<SAFEARRAY*>(1);
    EXPECT_EQ(SafeArrayCopy(nullptr, &none), S_OK);
    EXPECT_EQ(none, nullptr);
}

TEST(SafeArray, RedimLastDimension) {
    SAFEARRAY* sa = SafeArrayCreateVector(VT_BSTR, 0, 3);
    const char16_t* words[] = {u"zero", u"one", u"two"};
    for (LONG i = 0; i < 3; ++i) {
        BSTR w = SysAllocString(words[i]);
        SafeArrayPutElement(sa, &i, w);
        SysFreeString(w);
    }
    SAFEARRAYBOUND grow{5, 0};
    EXPECT_EQ(SafeArrayRedim(sa, &grow), S_OK);
    LONG hi;
    SafeArrayGetUBound(sa, 1, &hi);
    EXPECT_EQ(hi, 4);
    BSTR out = nullptr;
    LONG i = 2;
    SafeArrayGetElement(sa, &i, &out);
    EXPECT_EQ(std::u16string(out), u"two");
    SysFreeString(out);
    i = 4;
    SafeArrayGetElement(sa, &i, &out);
    EXPECT_EQ(out, nullptr);  // new elements are empty

    SAFEARRAYBOUND shrink{1, 1};  // also moves the lower bound
    EXPECT_EQ(SafeArrayRedim(sa, &shrink), S_OK);  // frees "one" and "two"
    // Elements are kept by position and not by index: "zero" was first under index 0 and is now
    // first under index 1.
    i = 1;
    SafeArrayGetElement(sa, &i, &out);
    EXPECT_EQ(std::u16string(out), u"zero");
    SysFreeString(out);
    i = 2;
    // A rejected index gives the caller nothing to free. out still holds the string freed just
    // above and must not be freed again.
    EXPECT_EQ(SafeArrayGetElement(sa, &i, &out), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayDestroy(sa), S_OK);

    // Two dimensions: the last one changes; the others keep their elements in place.
    SAFEARRAYBOUND bounds[] = {{2, 0}, {2, 0}};
    SAFEARRAY* m = SafeArrayCreate(VT_I4, 2, bounds);
    for (LONG a = 0; a < 2; ++a)
        for (LONG b = 0; b < 2; ++b) {
            LONG idx[] = {a, b}, v = a * 10 + b;
            SafeArrayPutElement(m, idx, &v);
        }
    // Because the first dimension varies fastest, lengthening the last one only appends storage.
    // The array grows from 4 to 6 elements and the old offsets stay valid.
    SAFEARRAYBOUND more{3, 0};
    EXPECT_EQ(SafeArrayRedim(m, &more), S_OK);
    LONG lo, up;
    SafeArrayGetUBound(m, 1, &up);
    EXPECT_EQ(up, 1);
    SafeArrayGetUBound(m, 2, &up);
    EXPECT_EQ(up, 2);
    SafeArrayGetLBound(m, 2, &lo);
    EXPECT_EQ(lo, 0);
    for (LONG a = 0; a < 2; ++a)
        for (LONG b = 0; b < 3; ++b) {
            LONG idx[] = {a, b}, v = -1;
            EXPECT_EQ(SafeArrayGetElement(m, idx, &v), S_OK);
            // Columns 0 and 1 keep their old values, while b = 2 is new and must read as zero.
            EXPECT_EQ(v, b < 2 ? a * 10 + b : 0);
        }
    EXPECT_EQ(SafeArrayDestroy(m), S_OK);
}

TEST(SafeArray, InVariants) {
    VARIANT v;
    VariantInit(&v);
    // The variant owns the array stored in it, so clearing the variant destroys the array and its
    // elements.
    v.vt = VT_ARRAY | VT_VARIANT;
    v.parray = SafeArrayCreateVector(VT_VARIANT, 0, 1);
    VARIANT e;
    VariantInit(&e);
    e.vt = VT_BSTR;
    e.bstrVal = SysAllocString(u"nested");
    LONG i = 0;
    SafeArrayPutElement(v.parray, &i, &e);
    VariantClear(&e);
    VARIANT copy;
    VariantInit(&copy);
    EXPECT_EQ(VariantCopy(&copy, &v), S_OK);
    EXPECT_NE(copy.parray, v.parray);
    // The source is cleared before the copy is read, so the nested string survives only if the
    // copy went all the way down.
    EXPECT_EQ(VariantClear(&v), S_OK);
    VARIANT got;
    EXPECT_EQ(SafeArrayGetElement(copy.parray, &i, &got), S_OK);
    EXPECT_EQ(std::u16string(got.bstrVal), u"nested");
    VariantClear(&got);
    EXPECT_EQ(VariantClear(&copy), S_OK);
}
