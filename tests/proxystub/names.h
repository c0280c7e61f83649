// The name records both servers fill in, and the cases that every road (same apartment, another
// apartment, another process) must answer alike.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/types.h"

namespace proxystub_tests {

// The record as the servers declare it (110 bytes, no gaps).
struct Record {
    char FirstName[25];
    char LastName[25];
    char FullName[60];
};
static_assert(sizeof(Record) == 110);

inline Record record(const std::string& first, const std::string& last) {
    Record r;
    std::memset(&r, 0x7E, sizeof r);  // FullName starts as garbage: the server must write its zero
    std::memcpy(r.FirstName, first.c_str(), std::min(first.size() + 1, sizeof r.FirstName));
    std::memcpy(r.LastName, last.c_str(), std::min(last.size() + 1, sizeof r.LastName));
    return r;
}

inline std::string fullName(const Record& r) { return std::string(r.FullName, strnlen(r.FullName, sizeof r.FullName)); }

struct Case {
    const char* name;
    int32_t sizein;
    std::vector<std::pair<std::string, std::string>> names;  // the records in the array
    std::vector<std::string> firstThenLast;                  // FullName of each record sized in (Pairwell)
};

inline std::vector<Case> cases() {
    const std::string a24(24, 'A'), b24(24, 'B');
    return {
        {"one record", 1, {{"Ann", "Lee"}}, {"Ann, Lee"}},
        {"two of three", 2, {{"Ann", "Lee"}, {"Bo", "Wu"}, {"Cy", "Ng"}}, {"Ann, Lee", "Bo, Wu"}},
        {"empty names", 1, {{"", ""}}, {", "}},
        {"24-character names", 1, {{a24, b24}}, {a24 + ", " + b24}},
        {"sizein 0", 0, {{"Ann", "Lee"}}, {}},
    };
}

// The other join (Solowell): last name first.
inline std::string lastThenFirst(const std::pair<std::string, std::string>& n) { return n.second + ", " + n.first; }

}  // namespace proxystub_tests

#include "automation/typelib.h"
#include "base/object.h"
#include "base/text.h"

namespace proxystub_tests {

// The registered type library of a name-record server: its helpstring, the record _Name of 110 bytes
// and the interface's one operation with the automatic member identifier.
inline void expectTypeLibrary(REFGUID libid, REFIID iid, const std::string& helpstring, const std::string& operation) {
    trellis::ComPtr<ITypeLib> lib;
    ASSERT_EQ(LoadRegTypeLib(libid, 1, 0, 0, lib.put()), S_OK);
    BSTR doc = nullptr;
    ASSERT_EQ(lib->GetDocumentation(-1, nullptr, &doc, nullptr, nullptr), S_OK);
    EXPECT_EQ(trellis::toUtf8(doc), helpstring);
    SysFreeString(doc);

    bool sawRecord = false;
    for (UINT i = 0; i < lib->GetTypeInfoCount(); ++i) {
        trellis::ComPtr<ITypeInfo> info;
        ASSERT_EQ(lib->GetTypeInfo(i, info.put()), S_OK);
        BSTR name = nullptr;
        info->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr);
        if (trellis::toUtf8(name) == "_Name") {
            TYPEATTR* attr = nullptr;
            ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
            EXPECT_EQ(attr->typekind, TKIND_RECORD);
            EXPECT_EQ(attr->cbSizeInstance, 110u);
            EXPECT_EQ(attr->cVars, 3);
            info->ReleaseTypeAttr(attr);
            sawRecord = true;
        }
        SysFreeString(name);
    }
    EXPECT_TRUE(sawRecord) << "the record _Name is not in the type library";

    trellis::ComPtr<ITypeInfo> info;
    ASSERT_EQ(lib->GetTypeInfoOfGuid(iid, info.put()), S_OK);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
    EXPECT_EQ(attr->typekind, TKIND_INTERFACE);
    EXPECT_EQ(attr->cFuncs, 1);
    EXPECT_EQ(attr->wTypeFlags & (TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION), 0);
    info->ReleaseTypeAttr(attr);
    FUNCDESC* f = nullptr;
    ASSERT_EQ(info->GetFuncDesc(0, &f), S_OK);
    EXPECT_EQ(f->memid, 0x60010000);
    EXPECT_EQ(f->cParams, 2);
    BSTR name = nullptr, help = nullptr;
    ASSERT_EQ(info->GetDocumentation(f->memid, &name, &help, nullptr, nullptr), S_OK);
    EXPECT_EQ(trellis::toUtf8(name), operation);
    EXPECT_EQ(trellis::toUtf8(help), "") << "no helpstring";
    SysFreeString(name);
    SysFreeString(help);
    info->ReleaseFuncDesc(f);
}

}  // namespace proxystub_tests
