// What the store does with bytes it did not write: damaged messages are set aside with an HRESULT, and a
// file that is not a queue store of this version is refused, never changed.
#include <sqlite3.h>

#include <fstream>

#include "msmq_test_support.h"

using namespace trellis;
using namespace trellis::msmq;
using namespace trellis::msmq::testing;

namespace {

constexpr std::u16string_view kOrders = u".\\private$\\orders";

// Works on the file directly, without the queue code, and creates it if it is missing. Closing the
// connection finishes the write before the test reads the file's bytes.
void execOn(const std::string& file, const char* statement) {
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_exec(db, statement, nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

// Adds a second connection to the live store, so a test can change rows behind the queue code's
// back.
class StoreTest : public QueueTest {
protected:
    void sql(const std::string& statement) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir() + "/queues.db").c_str(), &db), SQLITE_OK);
        // The queue code may hold a lock at this moment; wait up to ten seconds instead of failing
        // at once as busy.
        sqlite3_busy_timeout(db, 10000);
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
        // SQLite allocates the message, so SQLite must free it; a null pointer is allowed when
        // there was no error.
        sqlite3_free(error);
        sqlite3_close(db);
    }
};

TEST_F(StoreTest, DamagedMessagesAreSetAsideWithAnError) {
    struct Case {
        const char* what;
        const char* change;  // applied to the first of two messages
    };
    // Each change breaks one rule for a stored row. For example, x'010203' has three bytes where
    // body type 3 (VT_I4) needs four, and the three bytes of x'610062' do not divide into UTF-16
    // units. 5000000000 does not fit in 32 bits.
    const Case cases[] = {
        {"unknown body type", "UPDATE messages SET body_type = 9999"},
        {"object body type", "UPDATE messages SET body_type = 13"},
        {"number of the wrong size", "UPDATE messages SET body_type = 3, body = x'010203'"},
        {"string of an odd byte count", "UPDATE messages SET body_type = 8, body = x'610062'"},
        {"body stored as text", "UPDATE messages SET body = 'abc'"},
        {"extension stored as a number", "UPDATE messages SET extension = 5"},
        {"priority out of range", "UPDATE messages SET priority = 99"},
        {"app-specific beyond 32 bits", "UPDATE messages SET app_specific = 5000000000"},
        {"label too long", "UPDATE messages SET label = printf('%.300c', 'x')"},
        {"body too large", "UPDATE messages SET body = zeroblob(4194306)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(createQueue(kOrders));
        {
            Queue sender = openOrFail(kOrders, kSendAccess);
            Message first = textMessage(u"first"), second = textMessage(u"second");
            ASSERT_EQ(sender.send(first), S_OK);
            ASSERT_EQ(sender.send(second), S_OK);
            // The sequence that sending wrote into `first` picks its row alone. Being the older
            // message it comes up first, so the receiver meets the damage before the good one.
            sql(std::string(c.change) + " WHERE seq = " + std::to_string(first.sequence));
        }
        Queue receiver = openOrFail(kOrders, kReceiveAccess);
        // A peek is enough to set the message aside, so it changes the store here although it
        // normally removes nothing.
        EXPECT_EQ(receiver.peek(0).hr(), MQ_ERROR_MESSAGE_STORAGE_FAILED);
        // Set aside once: the queue goes on with the next message.
        auto next = receiver.receive(0);
        ASSERT_TRUE(next && *next) << std::hex << next.hr();
        EXPECT_EQ(textOf(**next), "second");
        auto none = receiver.receive(0);
        ASSERT_TRUE(none);
        EXPECT_FALSE(*none);
        receiver.close();
        // All cases use the same path on one machine, so the queue must go before the next round
        // can create it.
        ASSERT_EQ(deleteQueue(kOrders), S_OK);
    }
}

// Every type number with every short byte count: a VARIANT of exactly that type, or the storage failure.
TEST(StoredBody, EveryTypeAndLengthDecodesOrFails) {
    std::vector<VARTYPE> types;
    // Each of the 80 numbers is tried plain, as an array and by reference; with 0xFFFF that makes
    // 241 types, each with 18 lengths.
    for (VARTYPE vt = 0; vt < 80; ++vt) {
        types.push_back(vt);
        types.push_back(VARTYPE(VT_ARRAY | vt));
        types.push_back(VARTYPE(VT_BYREF | vt));
    }
    types.push_back(0xFFFF);
    int decoded = 0;
    for (VARTYPE vt : types) {
        for (size_t n = 0; n <= 17; ++n) {
            // Built by hand, because Body::fromVariant would refuse many of these combinations.
            Body body{vt, std::vector<uint8_t>(n, 0xA5)};
            VARIANT v;
            HRESULT hr = body.toVariant(&v);
            if (SUCCEEDED(hr)) {
                EXPECT_EQ(v.vt, vt) << vt << "/" << n;
                ++decoded;
            } else {
                EXPECT_EQ(hr, MQ_ERROR_MESSAGE_STORAGE_FAILED) << vt << "/" << n;
            }
            // Runs after a failure too, so toVariant has to leave a VARIANT that can be cleared
            // even when it fails.
            VariantClear(&v);
        }
    }
    // If every decode failed, the loop above would still pass; this makes sure some succeed.
    EXPECT_GT(decoded, 0);
}

TEST_F(StoreTest, RefusesFilesThatAreNoQueueStore) {
    struct Case {
        const char* what;
        void (*make)(const std::string& file);
    };
    const Case cases[] = {
        {"not a database",
         [](const std::string& f) { std::ofstream(f) << "this is not a database, just some text\n"; }},
        {"another program's database",
         [](const std::string& f) { execOn(f, "PRAGMA application_id = 1234; CREATE TABLE t (x);"); }},
        {"a newer schema",
         [](const std::string& f) {
             execOn(f, "PRAGMA application_id = 1414679889; PRAGMA user_version = 2; CREATE TABLE t (x);");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new machine for each case, so that the foreign file is in place before any queue call
        // opens the store there.
        trellis::testing::ScopedMachine machine;
        const std::string file = machine.dir() + "/queues.db";
        c.make(file);
        std::ifstream before(file, std::ios::binary);
        std::string original((std::istreambuf_iterator<char>(before)), {});
        // Both a call that would write and one that only reads must refuse the file.
        EXPECT_EQ(createQueue(kOrders).hr(), MQ_ERROR_SERVICE_NOT_AVAILABLE);
        EXPECT_EQ(findQueue(kOrders).hr(), MQ_ERROR_SERVICE_NOT_AVAILABLE);
        std::ifstream after(file, std::ios::binary);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after)), {}), original) << "the file was changed";
    }
}

}  // namespace
