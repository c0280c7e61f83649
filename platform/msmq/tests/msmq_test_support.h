// Helpers of the queue tests: a fresh machine per test, the machine's mode, messages with text bodies.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/text.h"
#include "machine_fixture.h"
#include "msmq/queue.h"

namespace trellis::msmq::testing {

class QueueTest : public trellis::testing::MachineTest {
protected:
    // Public queues exist only outside workgroup mode.
    void setDomainMode() {
        std::filesystem::create_directories(machine_.dir() + "/settings");
        std::ofstream(machine_.dir() + "/settings/msmq") << "# the machine has a directory service\nmode = domain\n";
    }
    const std::string& dir() const { return machine_.dir(); }
};

inline Message textMessage(std::u16string_view text, int32_t priority = kDefaultPriority) {
    Message m;
    m.body = Body::fromString(text);
    m.priority = priority;
    return m;
}

// The text of a string body ("<not a string>" otherwise).
inline std::string textOf(const Message& m) {
    VARIANT v;
    if (FAILED(m.body.toVariant(&v)) || v.vt != VT_BSTR) {
        VariantClear(&v);
        return "<not a string>";
    }
    std::string text = toUtf8(v.bstrVal);
    VariantClear(&v);
    return text;
}

inline Queue openOrFail(std::u16string_view path, int32_t access, int32_t share = kDenyNone) {
    auto q = Queue::open(path, access, share);
    if (!q) throw std::runtime_error("cannot open the queue: " + std::to_string(q.hr()));
    return std::move(*q);
}

}  // namespace trellis::msmq::testing
