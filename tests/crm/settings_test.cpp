// Redressprobe's settings file: what each line sets, what a missing line leaves, and what is refused.
#include "settings.h"

#include <gtest/gtest.h>

#include "base/guid.h"
#include "forms/errors.h"

using redressprobe::parseSettings;
using redressprobe::Settings;

namespace {

std::string text(const GUID& g) { return trellis::guidToString(g); }

TEST(RedressprobeSettings, LinesAndDefaults) {
    struct Case {
        const char* name;
        std::string file;
        std::string account, clsid, iid;
    };
    const std::string dAccount = "e:\\code\\Visual Basic\\CRM\\account.xml";
    const std::string dClsid = "{02C91CEE-010E-46BB-8DF0-7C797E81964F}";
    const std::string dIid = "{710CA10C-D8CE-4A8A-B858-73A9E1D80F64}";
    const std::string wClsid = "{392F807B-8EB2-4902-A612-B2F5B6FFEC92}";
    const std::string wIid = "{2B2055DD-62DC-47E9-8762-A46F4CD07118}";
    // Each row pairs a file's text with the three values expected from it. A name with no line, or
    // only a commented-out one, must come back as its default, so rows spell out the default for
    // whatever they leave unset.
    const Case cases[] = {
        {"no lines: the defaults", "", dAccount, dClsid, dIid},
        {"all three", "AccountFile = /data/a.xml\nWrapperCLSID = " + wClsid + "\nWrapperIID = " + wIid + "\n",
         "/data/a.xml", wClsid, wIid},
        {"names in any case, blanks and CR LF", "  accountfile=c:\\x\\a.xml \r\nWRAPPERCLSID=\t" + wClsid + "\r\n",
         "c:\\x\\a.xml", wClsid, dIid},
        {"comments and unknown names", "; AccountFile = /no\n# WrapperIID = " + wIid + "\nColour = red\nno equals\n",
         dAccount, dClsid, dIid},
        {"a relative path is the program directory's", "AccountFile = sub\\a.xml\n", "/prog/sub\\a.xml", dClsid, dIid},
        {"identifiers in lower case", "WrapperIID = {2b2055dd-62dc-47e9-8762-a46f4cd07118}\n", dAccount, dClsid, wIid},
        {"the last line counts", "AccountFile = /one\nAccountFile = /two\n", "/two", dClsid, dIid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The directory matters only to the relative-path row, where sub\a.xml becomes
        // /prog/sub\a.xml with its own backslash kept. Paths that start with a slash or a drive
        // letter come back unchanged.
        Settings s = parseSettings(c.file, "/prog");
        EXPECT_EQ(s.accountFile.utf8(), c.account);
        // Identifiers are compared in printed form, which has upper-case digits, so the lower-case
        // row can expect the same wIid.
        EXPECT_EQ(text(s.wrapperClsid), c.clsid);
        EXPECT_EQ(text(s.wrapperIid), c.iid);
    }
}

TEST(RedressprobeSettings, AnIdentifierThatDoesNotReadIsATypeMismatch) {
    // No braces, no hexadecimal digits, and an empty value. The last shows that a name with
    // nothing after its equals sign is refused, while a missing line leaves the default.
    for (const char* file : {"WrapperCLSID = 392F807B-8EB2-4902-A612-B2F5B6FFEC92\n", "WrapperIID = {nope}\n",
                             "WrapperIID =\n"}) {
        SCOPED_TRACE(file);
        try {
            parseSettings(file, "/prog");
            ADD_FAILURE() << "accepted";
        } catch (const trellis::forms::RuntimeError& e) {
            EXPECT_EQ(e.number(), 13);
        }
    }
}

}  // namespace
