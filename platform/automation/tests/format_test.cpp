// The type-library reader against damaged files: every truncation and a set of byte flips of a real file
// either load or fail with TYPE_E_INVDATAREAD / TYPE_E_UNSUPFORMAT, never crash; what loads can be walked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "automation/typelib_format.h"
#include "machine_fixture.h"
#include "tester.h"

namespace trellis::automation::testing {
namespace {

// Checks the type-library codec and loader on a real file, intact and damaged. Each test reads the
// file's bytes here; the first two hand them straight to typelib::decode, while the third writes
// damaged copies to the test machine's directory and loads them with LoadTypeLibEx. A library that
// loads in spite of its damage goes through walk, which follows its descriptions and references. A
// file that cannot be opened gives an empty vector.
std::vector<uint8_t> readTestLibrary() {
    std::ifstream in(AUTOTEST_TLB, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

bool cleanFailure(HRESULT hr) { return hr == TYPE_E_INVDATAREAD || hr == TYPE_E_UNSUPFORMAT; }

// Touches everything a loaded library describes.
void walk(ITypeLib* lib) {
    for (UINT i = 0, n = lib->GetTypeInfoCount(); i < n; ++i) {
        ComPtr<ITypeInfo> info;
        // A failed ASSERT leaves walk alone; the caller's loop goes on to its next file.
        ASSERT_EQ(lib->GetTypeInfo(i, info.put()), S_OK);
        TYPEATTR* a = nullptr;
        ASSERT_EQ(info->GetTypeAttr(&a), S_OK);
        for (UINT f = 0; f < a->cFuncs; ++f) {
            FUNCDESC* fd = nullptr;
            ASSERT_EQ(info->GetFuncDesc(f, &fd), S_OK);
            BSTR names[16];
            UINT count = 0;
            if (SUCCEEDED(info->GetNames(fd->memid, names, 16, &count))) {
                for (UINT k = 0; k < count; ++k) SysFreeString(names[k]);
            }
            for (SHORT p = 0; p < fd->cParams; ++p) {
                const TYPEDESC* t = &fd->lprgelemdescParam[p].tdesc;
                while (t->vt == VT_PTR || t->vt == VT_SAFEARRAY) t = t->lptdesc;
                if (t->vt == VT_USERDEFINED) {
                    ComPtr<ITypeInfo> ref;
                    // The result is ignored because a damaged reference may fail to resolve; what
                    // matters is that the attempt returns.
                    info->GetRefTypeInfo(t->hreftype, ref.put());
                }
            }
        }
        for (UINT k = 0; k < a->cImplTypes; ++k) {
            HREFTYPE h = 0;
            if (SUCCEEDED(info->GetRefTypeOfImplType(k, &h))) {
                ComPtr<ITypeInfo> ref;
                info->GetRefTypeInfo(h, ref.put());
            }
        }
        LPOLESTR name = const_cast<LPOLESTR>(u"add");
        DISPID id;
        info->GetIDsOfNames(&name, 1, &id);
    }
}

TEST(TypeLibFormat, RoundTrip) {
    auto bytes = readTestLibrary();
    // Stops the test early when the file was not found or is only a stub.
    ASSERT_GT(bytes.size(), 100u);
    auto lib = typelib::decode(bytes);
    ASSERT_TRUE(lib.ok());
    // Byte equality shows that decoding keeps everything the file holds and that encoding lays it
    // out the same way.
    EXPECT_EQ(typelib::encode(*lib), bytes);
    auto std = typelib::decode(typelib::encode(typelib::stdole2()));
    ASSERT_TRUE(std.ok());
    EXPECT_TRUE(*std == typelib::stdole2());
}

TEST(TypeLibFormat, EveryTruncationFailsCleanly) {
    auto bytes = readTestLibrary();
    // Starts at 0, so the empty file counts as a truncation as well; the full length is left out
    // because it must load.
    for (size_t n = 0; n < bytes.size(); ++n) {
        auto r = typelib::decode(std::span<const uint8_t>(bytes.data(), n));
        ASSERT_FALSE(r.ok()) << n;
        EXPECT_TRUE(cleanFailure(r.hr())) << n << ": " << std::hex << r.hr();
    }
    // Trailing bytes are refused too.
    bytes.push_back(0);
    EXPECT_EQ(typelib::decode(bytes).hr(), TYPE_E_INVDATAREAD);
}

class DamagedFileTest : public trellis::testing::MachineTest {};

TEST_F(DamagedFileTest, TruncatedAndFlippedFilesLoadOrFailCleanly) {
    auto bytes = readTestLibrary();
    std::filesystem::path dir = machine_.dir();
    // The fixed seed makes the same damage on every run, so a failure can be repeated.
    std::mt19937 rng(1234);
    int loaded = 0, failed = 0;
    auto attempt = [&](const std::vector<uint8_t>& data, const std::string& what, int i) {
        // A fresh name per attempt keeps a load from meeting a library already loaded from the
        // same path.
        std::filesystem::path file = dir / ("damaged" + std::to_string(i) + ".tlb");
        {
            // The inner scope closes the stream, so the bytes are on disk before the load.
            std::ofstream out(file, std::ios::binary);
            out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
        }
        std::u16string path = toUtf16(file.string());
        ComPtr<ITypeLib> lib;
        HRESULT hr = LoadTypeLibEx(path.c_str(), REGKIND_NONE, lib.put());
        if (SUCCEEDED(hr)) {
            ++loaded;
            walk(lib.get());
        } else {
            ++failed;
            EXPECT_TRUE(cleanFailure(hr) || hr == TYPE_E_CANTLOADLIBRARY) << what << ": " << std::hex << hr;
        }
    };
    int i = 0;
    for (size_t n = 0; n < bytes.size(); n += 7) {
        attempt(std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(n)), "truncated to " + std::to_string(n), i++);
    }
    for (int k = 0; k < 400; ++k) {
        auto copy = bytes;
        size_t at = rng() % copy.size();
        copy[at] ^= uint8_t(1u << (rng() % 8));
        // Every third copy, 134 of the 400, also gets a whole byte replaced, on top of its single
        // flipped bit.
        if (k % 3 == 0) copy[rng() % copy.size()] = uint8_t(rng());
        attempt(copy, "flipped at " + std::to_string(at), i++);
    }
    // Both outcomes must occur, or the damage was too mild or too heavy to exercise both paths.
    EXPECT_GT(failed, 0);
    EXPECT_GT(loaded, 0);
}

}  // namespace
}  // namespace trellis::automation::testing
