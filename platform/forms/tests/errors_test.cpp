/*
 * Checks how run-time errors turn into HRESULTs and back, and how they are worded for the user.
 * Two pieces of state outlive a call: the error information that setErrorInfoFor leaves for the
 * next errorFromHResult, and the global Err object, which a raise fills and Clear resets. The
 * order of calls within a test therefore matters.
 */
#include <gtest/gtest.h>

#include "forms/errors.h"

using namespace trellis::forms;

TEST(Errors, RaisedErrorsBecomeHResultsAndBack) {
    // Codes of the form 0x800Annnn carry the run-time number in their low 16 bits, so 0x800A000D
    // is 13. Some system codes map to a run-time number, and the others keep the whole HRESULT as
    // a negative number. Their text is "Automation error", followed by the system's message if
    // there is one; the last row has none.
    struct Row {
        HRESULT hr;
        int32_t number;
        const char* description;
    } rows[] = {
        {HRESULT(0x800A0006), 6, "Overflow"},
        {HRESULT(0x800A000D), 13, "Type mismatch"},
        {HRESULT(0x8002000A), 6, "Overflow"},
        {HRESULT(0x80020005), 13, "Type mismatch"},
        {HRESULT(0x80070057), 5, "Invalid procedure call or argument"},
        {HRESULT(0x80004005), int32_t(0x80004005), "Automation error\r\nUnspecified error"},
        {HRESULT(0x80110401), int32_t(0x80110401),
         "Automation error\r\nErrors occurred accessing one or more objects - the ErrorInfo collection may have more detail"},
        {HRESULT(0x80041234), int32_t(0x80041234), "Automation error"},
    };
    for (const Row& r : rows) {
        RuntimeError e = errorFromHResult(r.hr);
        EXPECT_EQ(e.number(), r.number) << std::hex << r.hr;
        EXPECT_EQ(e.description().utf8(), r.description) << std::hex << r.hr;
    }
    EXPECT_EQ(RuntimeError(6).hresult(), HRESULT(0x800A0006));
    // 91 is 0x5B, placed in the low bits of 0x800A0000. A number that is already an HRESULT, as on
    // the next line, goes through unchanged.
    EXPECT_EQ(RuntimeError(91).hresult(), HRESULT(0x800A005B));
    EXPECT_EQ(RuntimeError(int32_t(0x80040154)).hresult(), HRESULT(0x80040154));
    // Failing to create an object has numbers of its own: 429 for an unregistered class and 430
    // for a missing interface.
    EXPECT_EQ(creationError(HRESULT(0x80040154)).number(), 429);
    EXPECT_EQ(creationError(HRESULT(0x80004002)).number(), 430);
}

TEST(Errors, ErrorInformationDescribesTheError) {
    RuntimeError raised(6, "Overflow", "Tallyvex.Calc");
    HRESULT hr = setErrorInfoFor(raised);
    EXPECT_EQ(hr, HRESULT(0x800A0006));
    RuntimeError back = errorFromHResult(hr);
    EXPECT_EQ(back.number(), 6);
    EXPECT_EQ(back.source().utf8(), "Tallyvex.Calc");
    // Taken once: the next error without information gets the run time's text.
    RuntimeError again = errorFromHResult(HRESULT(0x800A0009));
    EXPECT_EQ(again.source().utf8(), "");
    EXPECT_EQ(again.description().utf8(), "Subscript out of range");
}

TEST(Errors, ErrObjectAndRaise) {
    try {
        // With only a number given, the description is filled in from the standard texts.
        Err.Raise(5);
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_EQ(e.number(), 5);
        EXPECT_EQ(Err.Number(), 5);
        EXPECT_EQ(Err.Description().utf8(), "Invalid procedure call or argument");
    }
    try {
        Err.Raise(1001, "Prog", "custom");
    } catch (const RuntimeError& e) {
        EXPECT_EQ(Err.Description().utf8(), "custom");
        EXPECT_EQ(Err.Source().utf8(), "Prog");
    }
    Err.Clear();
    EXPECT_EQ(Err.Number(), 0);
    EXPECT_EQ(errorDescription(1001).utf8(), "Application-defined or object-defined error");
}

TEST(Errors, TheRunTimesOwnReport) {
    EXPECT_EQ(unhandledErrorText(RuntimeError(6)).utf8(), "Run-time error '6':\n\nOverflow");
    // A negative number is shown in decimal with its hexadecimal form after it; a small one like 6
    // is shown in decimal alone.
    EXPECT_EQ(unhandledErrorText(RuntimeError(int32_t(0x80040154), "Class not registered")).utf8(),
              "Run-time error '-2147221164 (80040154)':\n\nClass not registered");
}
