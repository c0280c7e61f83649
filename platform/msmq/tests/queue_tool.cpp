// A separate process for the tests: sends or receives on a queue of the machine named by TRELLIS_MACHINE.
//   queue_tool send <path> <count> <prefix>   sends "<prefix>0" ... as string bodies
//   queue_tool sendloop <path>                sends I4 bodies 0, 1, ... with labels "m<i>" until killed,
//                                             printing each number once its Send has returned
//   queue_tool receive <path>                 receives string bodies, one per line, until "stop"
//   queue_tool stall-send <path>              sends one message but stops inside its transaction, before
//   queue_tool stall-receive <path>           its commit, after printing "inside" (to be killed there)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/text.h"
#include "msmq/queue.h"
#include "msmq/testing.h"

using namespace trellis;
using namespace trellis::msmq;

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    std::string command = argv[1];
    std::u16string path = toUtf16(argv[2]);
    if (command == "send" && argc == 5) {
        auto queue = Queue::open(path, kSendAccess);
        if (!queue) return 3;
        for (int i = 0, n = std::atoi(argv[3]); i < n; ++i) {
            Message m;
            m.body = Body::fromString(toUtf16(argv[4] + std::to_string(i)));
            if (FAILED(queue->send(m))) return 4;
        }
        return 0;
    }
    if (command == "sendloop") {
        auto queue = Queue::open(path, kSendAccess);
        if (!queue) return 3;
        for (int32_t i = 0;; ++i) {
            Message m;
            VARIANT v;
            v.vt = VT_I4;
            v.lVal = i;
            m.body = *Body::fromVariant(v);
            m.label = u"m" + toUtf16(std::to_string(i));
            if (FAILED(queue->send(m))) return 4;
            std::printf("%d\n", i);
            std::fflush(stdout);
        }
    }
    if (command == "stall-send" || command == "stall-receive") {
        trellis::msmq::testing::setCommitHook([] {
            std::printf("inside\n");
            std::fflush(stdout);
            for (;;) pause();
        });
        bool send = command == "stall-send";
        auto queue = Queue::open(path, send ? kSendAccess : kReceiveAccess);
        if (!queue) return 3;
        Message m;
        m.body = Body::fromString(u"never committed");
        if (send) return queue->send(m) == S_OK ? 5 : 4;
        return queue->receive(0) ? 5 : 4;
    }
    if (command == "receive") {
        auto queue = Queue::open(path, kReceiveAccess);
        if (!queue) return 3;
        for (;;) {
            auto m = queue->receive(kInfinite);
            if (!m || !*m) return 4;
            VARIANT v;
            if (FAILED((*m)->body.toVariant(&v)) || v.vt != VT_BSTR) return 5;
            std::string text = toUtf8(v.bstrVal);
            VariantClear(&v);
            if (text == "stop") return 0;
            std::printf("%s\n", text.c_str());
            std::fflush(stdout);
        }
    }
    return 2;
}
