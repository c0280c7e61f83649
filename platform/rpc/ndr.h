// The NDR engine: compiles one method's description (procedure and type format strings) into a
// Procedure, and encodes and decodes the bodies of its calls. It knows exactly the format codes below;
// any other code makes compileProcedure fail with kUnsupportedFormat and a message naming code and offset.
//
//   procedure  0x33 automatic handle; Oi flags 0x6C (object method, second-version interpreter, RPC flags,
//              new initialisation routines; 0x08 optional); Oi2 flags of 0x01/0x02/0x04 only
//   parameter  in / out / return / base type / simple reference / must size / must free; base type 0x08
//   types      0x11 reference pointer; 0x1D fixed array; 0x15 simple structure; 0x1B conformant array whose
//              count is a long parameter taken directly (0x28 0x00); 0x4C embedded; 0x5C pad; 0x5B end;
//              0x02 char, 0x01 byte as elements
//
// Bodies (little-endian, each value at its natural alignment from the body's start): the [in] parameters
// in order, a long as 4 bytes, a conformant array as its count (4 bytes) and then its elements; the reply
// holds the [out] parameters the same way, then the return value.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/types.h"

namespace trellis::rpc {

// Win32 codes of the RPC run time, as HRESULTs.
inline constexpr HRESULT kBadStubData = HRESULT_FROM_WIN32(1783);    // RPC_X_BAD_STUB_DATA
inline constexpr HRESULT kInvalidBound = HRESULT_FROM_WIN32(1734);   // RPC_X_INVALID_BOUND
inline constexpr HRESULT kNullRefPointer = HRESULT_FROM_WIN32(1780); // RPC_X_NULL_REF_POINTER
inline constexpr HRESULT kProcnumOutOfRange = HRESULT_FROM_WIN32(1745);  // RPC_S_PROCNUM_OUT_OF_RANGE
inline constexpr HRESULT kUnsupportedFormat = HRESULT_FROM_WIN32(50);   // ERROR_NOT_SUPPORTED

struct Param {
    enum class Kind { Long, ConformantArray };
    Kind kind = Kind::Long;
    bool in = false, out = false, isReturn = false;
    uint16_t stackOffset = 0;
    // A conformant array: element size and wire alignment (1, 2, 4 or 8), and the parameter that holds
    // its count.
    size_t elementSize = 0;
    size_t alignment = 1;
    size_t countParam = 0;
};

struct Procedure {
    uint16_t method = 0;
    std::vector<Param> params;  // in stack order, the return value last
};

// One argument per parameter (the return value's unused): a long's value, or an array's address.
struct Arg {
    int32_t value = 0;
    void* pointer = nullptr;
};

// proc starts at the method's description; types is the whole type format string. *why (when given)
// says what was refused.
TRELLIS_EXPORT Result<Procedure> compileProcedure(std::span<const uint8_t> proc, size_t offset,
                                                  std::span<const uint8_t> types, std::string* why = nullptr);

// The caller's side. A negative count or a null array is refused before anything is sent.
TRELLIS_EXPORT Result<std::vector<uint8_t>> encodeRequest(const Procedure& p, const std::vector<Arg>& args);
// Checks the whole reply first (each array's count must be the one sent, every byte present, nothing
// left over), then copies the [out] arrays into the caller's memory; gives the return value.
TRELLIS_EXPORT Result<HRESULT> decodeReply(const Procedure& p, std::span<const uint8_t> body,
                                           const std::vector<Arg>& args);

// The object's side. Arrays are allocated with allocate (freed by freeRequest); a count that differs
// from its parameter, a short or an overlong body are kBadStubData.
TRELLIS_EXPORT Result<std::vector<Arg>> decodeRequest(const Procedure& p, std::span<const uint8_t> body,
                                                      void* (*allocate)(size_t), void (*release)(void*));
TRELLIS_EXPORT std::vector<uint8_t> encodeReply(const Procedure& p, const std::vector<Arg>& args, HRESULT result);
TRELLIS_EXPORT void freeRequest(const Procedure& p, std::vector<Arg>& args, void (*release)(void*));

}  // namespace trellis::rpc
