// The queued-call message read back as written, and every damaged form refused with COMQC_E_BAD_MESSAGE.
#include <gtest/gtest.h>

#include "complus/queued/queued.h"

using namespace trellis::complus::queued;

namespace {

// Checks the message encoder and decoder against each other. sample builds one message with many
// kinds of argument, and the tests encode it, then cut it, overwrite fields or change single bytes
// before decoding it again. A refusal has to be COMQC_E_BAD_MESSAGE, and a changed message that is
// accepted has to encode back to the same bytes. Some tests patch fixed offsets, so the contents
// of sample's first call cannot change without them.
const GUID kApp{0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
const CLSID kClass{0x44444444, 0x5555, 0x6666, {8, 7, 6, 5, 4, 3, 2, 1}};
const IID kItf{0x77777777, 0x8888, 0x9999, {9, 9, 9, 9, 9, 9, 9, 9}};

RecordedValue number(VARTYPE vt, uint64_t bits) {
    RecordedValue v;
    v.vt = vt;
    v.bits = bits;
    return v;
}
RecordedValue text(std::u16string t) {
    RecordedValue v;
    v.vt = VT_BSTR;
    v.text = std::move(t);
    return v;
}

// Four calls with 2, 6, 5 and 0 arguments. The last one makes the message end in a bare argument
// count.
QueuedMessage sample() {
    QueuedMessage m{kApp, kClass, {}};
    RecordedValue nullText;
    nullText.vt = VT_BSTR;
    // A null BSTR and an empty one both have no characters, so this flag is what tells them apart;
    // the third call carries one of each.
    nullText.nullText = true;
    RecordedValue byValue;
    byValue.vt = VT_UNKNOWN;
    byValue.object.form = ObjectValue::ByValue;
    byValue.object.clsid = kClass;
    byValue.object.state = {1, 2, 3, 4, 5};
    RecordedValue recorder;
    recorder.vt = VT_DISPATCH;
    recorder.object.form = ObjectValue::Recorder;
    recorder.object.displayName = u"queue:/new:Some.Class";
    RecordedValue none;
    none.vt = VT_UNKNOWN;
    // DamagedFieldsAreRefused finds this call's first value by offset, its type at 70 and its text
    // length at 72, so the text has to stay the first argument of the first call.
    m.calls.push_back({kItf, 7, 0x60030000, {text(u"hello"), number(VT_I4, 42)}});
    // Values are given as raw bits: 0xFFFF is -1 as VT_I2 and VARIANT_TRUE as VT_BOOL, and
    // 0x4009000000000000 is 3.125 as a double.
    m.calls.push_back({kItf, 8, 2, {number(VT_I2, 0xFFFF), number(VT_R8, 0x4009000000000000), number(VT_BOOL, 0xFFFF),
                                    number(VT_UI1, 7), RecordedValue{}, number(VT_NULL, 0)}});
    m.calls.push_back({kItf, 9, 3, {nullText, text(u""), byValue, recorder, none}});
    m.calls.push_back({kItf, 10, 4, {}});
    return m;
}

TEST(QueuedMessage, ReadsBackWhatWasWritten) {
    const QueuedMessage m = sample();
    auto bytes = encodeMessage(m);
    auto back = decodeMessage(bytes);
    ASSERT_TRUE(back) << std::hex << back.hr();
    EXPECT_EQ(back->application, kApp);
    EXPECT_EQ(back->clsid, kClass);
    // Stops the test on a mismatch, because the loop indexes back->calls by the length of m.calls.
    ASSERT_EQ(back->calls.size(), m.calls.size());
    for (size_t i = 0; i < m.calls.size(); ++i) {
        EXPECT_EQ(back->calls[i].iid, m.calls[i].iid) << "call " << i;
        EXPECT_EQ(back->calls[i].slot, m.calls[i].slot) << "call " << i;
        EXPECT_EQ(back->calls[i].dispid, m.calls[i].dispid) << "call " << i;
        EXPECT_EQ(back->calls[i].arguments, m.calls[i].arguments) << "call " << i;
    }
}

TEST(QueuedMessage, TheHeaderIsVersioned) {
    auto bytes = encodeMessage(QueuedMessage{kApp, kClass, {}});
    // Without calls the message is its header alone: 4 bytes of magic, 2 of version, 2 of flags,
    // two GUIDs of 16 bytes and a 4-byte call count, 44 in all.
    ASSERT_EQ(bytes.size(), 44u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "TRQC");
    // The version is 1 with its low byte first.
    EXPECT_EQ(bytes[4], 1);
    EXPECT_EQ(bytes[5], 0);
}

TEST(QueuedMessage, EveryCutIsRefused) {
    auto bytes = encodeMessage(sample());
    // Runs from no bytes at all to one byte short of the whole. A cut that falls exactly between
    // two calls has to be refused too, which the call count in the header makes possible.
    for (size_t n = 0; n < bytes.size(); ++n) {
        auto r = decodeMessage(std::span(bytes.data(), n));
        ASSERT_FALSE(r) << "cut at " << n;
        EXPECT_EQ(r.hr(), COMQC_E_BAD_MESSAGE) << "cut at " << n;
    }
}

TEST(QueuedMessage, DamagedFieldsAreRefused) {
    const auto good = encodeMessage(sample());
    // Offsets into the sample: the header, then the first call (IID at 44, slot, DISPID, count at 68, the
    // first value's type at 70 and its length at 72).
    struct Row {
        const char* what;
        size_t offset;
        std::vector<uint8_t> bytes;
    } rows[] = {
        {"magic", 0, {'X'}},
        {"version", 4, {2, 0}},
        {"flags", 6, {1, 0}},
        {"call count beyond the bytes", 40, {0xFF, 0xFF, 0, 0}},
        {"too many arguments", 68, {0xFF, 0xFF}},
        {"unknown value type", 70, {0x0C, 0x20}},
        {"text longer than the message", 72, {0xFE, 0xFF, 0xFF, 0x7F}},
    };
    for (const Row& row : rows) {
        auto bytes = good;
        // Overwrites in place, so the message keeps its length and the changed field is the only
        // thing wrong with it. The last row, for example, sets the text length to 0x7FFFFFFE, far
        // more than there is.
        std::copy(row.bytes.begin(), row.bytes.end(), bytes.begin() + row.offset);
        auto r = decodeMessage(bytes);
        ASSERT_FALSE(r) << row.what;
        EXPECT_EQ(r.hr(), COMQC_E_BAD_MESSAGE) << row.what;
    }
    // The opposite of a cut: everything up to the last byte is valid, so this passes only if the
    // decoder insists on using up its whole input.
    auto longer = good;
    longer.push_back(0);
    EXPECT_EQ(decodeMessage(longer).hr(), COMQC_E_BAD_MESSAGE) << "bytes left over";
}

TEST(QueuedMessage, ObjectFormsAreChecked) {
    struct Row {
        const char* what;
        // The type in two bytes, low byte first, then one byte for the object's form, then what
        // that form needs.
        std::vector<uint8_t> value;  // one value of a one-argument call
        bool ok;
    } rows[] = {
        {"no object", {VT_UNKNOWN, 0, 0}, true},
        {"unknown form", {VT_UNKNOWN, 0, 3}, false},
        {"empty display name", {VT_DISPATCH, 0, 2, 0, 0, 0, 0}, false},
        {"display name past the limit", {VT_DISPATCH, 0, 2, 0x01, 0x04, 0, 0}, false},
        {"state longer than the message", {VT_UNKNOWN, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 1}, false},
    };
    for (const Row& row : rows) {
        auto bytes = encodeMessage(QueuedMessage{kApp, kClass, {{kItf, 7, 1, {}}}});
        // A call without arguments ends in its 2-byte argument count, so the second byte from the
        // end is the low byte of that count. Setting it to 1 makes the decoder read the bytes
        // appended next as the argument.
        bytes[bytes.size() - 2] = 1;  // one argument
        bytes.insert(bytes.end(), row.value.begin(), row.value.end());
        auto r = decodeMessage(bytes);
        EXPECT_EQ(bool(r), row.ok) << row.what;
        if (!row.ok) {
            EXPECT_EQ(r.hr(), COMQC_E_BAD_MESSAGE) << row.what;
        }
    }
}

}  // namespace

namespace {

// Every byte of a message set to values that stress lengths and types: the decoder answers or refuses,
// and what it answers encodes back to the same bytes.
TEST(QueuedMessage, NoChangedByteMisleadsTheDecoder) {
    const auto good = encodeMessage(sample());
    for (size_t at = 0; at < good.size(); ++at)
        for (uint8_t value : {uint8_t(0x00), uint8_t(0x01), uint8_t(0x7F), uint8_t(0x80), uint8_t(0xFF)}) {
            auto bytes = good;
            bytes[at] = value;
            auto r = decodeMessage(bytes);
            // Many changes still give a valid message, such as another letter in a text or other
            // bits in a number. Encoding it back to the same bytes shows that the decoder neither
            // ignored the change nor read it as something else.
            if (r) {
                EXPECT_EQ(encodeMessage(*r), bytes) << "byte " << at << " = " << int(value);
            } else {
                EXPECT_EQ(r.hr(), COMQC_E_BAD_MESSAGE) << "byte " << at << " = " << int(value);
            }
        }
}

}  // namespace
