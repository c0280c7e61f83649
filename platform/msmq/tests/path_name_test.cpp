// Path names: what parses to which queue, and the error of each malformed or foreign one.
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/text.h"
#include "msmq/queue.h"

using namespace trellis;
using namespace trellis::msmq;

namespace {

std::u16string hostName() {
    // gethostname need not write a terminator when it cuts a long name. The zeroed buffer with one
    // byte held back supplies it.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    return toUtf16(host);
}

// An accepted path must give the right kind and name, a refused one the right error. Names keep
// their case and spaces, and only the private$ marker is matched without case.
TEST(PathName, ParsesOrRefuses) {
    struct Case {
        std::u16string text;
        HRESULT hr;
        bool isPrivate;
        std::u16string name;
    };
    // Exactly the greatest length allowed. The table accepts it as it is and refuses it with one
    // more character.
    const std::u16string longName(kMaxQueueName, u'q');
    // A dot and this host's own name both mean the local machine; another machine is a separate
    // error from a malformed path. A surrogate pair is a valid name, while either half alone is
    // refused.
    const Case cases[] = {
        {u".\\orders", S_OK, false, u"orders"},
        {u".\\private$\\orders", S_OK, true, u"orders"},
        {u".\\PRIVATE$\\Orders", S_OK, true, u"Orders"},
        {u".\\PostmereApp (Quarren Dale Ch 10)", S_OK, false, u"PostmereApp (Quarren Dale Ch 10)"},
        {u".\\private$\\ spaced ", S_OK, true, u" spaced "},
        {hostName() + u"\\private$\\orders", S_OK, true, u"orders"},
        {u".\\" + longName, S_OK, false, longName},
        {u".\\\xD83D\xDE00", S_OK, false, u"\xD83D\xDE00"},
        {u"", MQ_ERROR_ILLEGAL_QUEUE_PATHNAME, false, u""},
        {u".", MQ_ERROR_ILLEGAL_QUEUE_PATHNAME, false, u""},
        {u"orders", MQ_ERROR_ILLEGAL_QUEUE_PATHNAME, false, u""},
        {u".\\", MQ_ERROR_ILLEGAL_QUEUE_PATHNAME, false, u""},
        {u"\\orders", MQ_ERROR_ILLEGAL_QUEUE_PATHNAME, false, u""},
        {u".\\private$", MQ_ERROR_ILLEGAL_QUEUE_PATHNAME, false, u""},
        {u".\\private$\\", MQ_ERROR_ILLEGAL_QUEUE_PATHNAME, false, u""},
        {u".\\public\\orders", MQ_ERROR_ILLEGAL_QUEUE_PATHNAME, false, u""},
        {u".\\private$\\a\\b", MQ_ERROR_ILLEGAL_QUEUE_PATHNAME, false, u""},
        {u".\\a\\b\\c\\d\\e", MQ_ERROR_ILLEGAL_QUEUE_PATHNAME, false, u""},
        {u".\\line\nbreak", MQ_ERROR_ILLEGAL_QUEUE_PATHNAME, false, u""},
        {u".\\" + longName + u"q", MQ_ERROR_ILLEGAL_QUEUE_PATHNAME, false, u""},
        {u".\\half\xD83D", MQ_ERROR_ILLEGAL_QUEUE_PATHNAME, false, u""},
        {u".\\\xDE00half", MQ_ERROR_ILLEGAL_QUEUE_PATHNAME, false, u""},
        {u"elsewhere\\private$\\orders", MQ_ERROR_MACHINE_NOT_FOUND, false, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(toUtf8(c.text));
        auto parsed = parsePathName(c.text);
        EXPECT_EQ(parsed.hr(), c.hr);
        // For refused paths the last two columns are only fillers and are not compared.
        if (parsed) {
            EXPECT_EQ(parsed->isPrivate, c.isPrivate);
            EXPECT_EQ(parsed->name, c.name);
        }
    }
}

TEST(PathName, NamesCompareWithoutCase) {
    struct Case {
        std::u16string a, b;
        bool same;
    };
    // Folding must reach beyond ASCII, as the German and Greek rows show. It changes case only: a
    // trailing space still makes a different name, and so does a zero in place of the letter O.
    const Case cases[] = {
        {u"Orders", u"ORDERS", true},   {u"\u00C4rger", u"\u00E4RGER", true}, {u"\u0391\u03B2", u"\u03B1\u0392", true},
        {u"orders", u"orders ", false}, {u"orders", u"0rders", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(toUtf8(c.a) + " / " + toUtf8(c.b));
        EXPECT_EQ(foldName(c.a) == foldName(c.b), c.same);
    }
}

}  // namespace
