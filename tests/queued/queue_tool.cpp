// queue-tool: makes, fills and empties queues of the machine named by TRELLIS_MACHINE, for the tour and by
// hand, through the queue platform's C++ interface.
//   queue-tool create <path> [transactional]
//   queue-tool send <path> <body text> [<extension text>]   a byte-array body, as a recorded call carries
//   queue-tool drain <path>                                 takes every message out and prints them
#include <cstdio>
#include <string>

#include "base/text.h"
#include "msmq/queue.h"

using namespace trellis;
namespace mq = trellis::msmq;

namespace {

int fail(const char* what, HRESULT hr) {
    std::fprintf(stderr, "queue-tool: %s failed: 0x%08X\n", what, unsigned(hr));
    return 1;
}

std::string printable(const std::vector<uint8_t>& bytes) {
    std::string s;
    for (uint8_t b : bytes) s += (b >= 0x20 && b < 0x7F) ? char(b) : '.';
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: queue-tool create|send|drain <path> ...\n");
        return 2;
    }
    const std::string command = argv[1];
    const std::u16string path = toUtf16(argv[2]);
    if (command == "create" && argc <= 4) {
        mq::CreateOptions options;
        options.transactional = argc == 4 && std::string(argv[3]) == "transactional";
        auto made = mq::createQueue(path, options);
        if (!made) return fail("create", made.hr());
        std::printf("created %s%s\n", argv[2], options.transactional ? " (transactional)" : "");
        return 0;
    }
    if (command == "send" && (argc == 4 || argc == 5)) {
        auto queue = mq::Queue::open(path, mq::kSendAccess);
        if (!queue) return fail("open", queue.hr());
        mq::Message m;
        std::string body = argv[3];
        m.body = mq::Body::fromBytes(std::vector<uint8_t>(body.begin(), body.end()));
        if (argc == 5) m.extension.assign(argv[4], argv[4] + std::string(argv[4]).size());
        HRESULT hr = queue->send(m);
        if (FAILED(hr)) return fail("send", hr);
        std::printf("sent one message to %s\n", argv[2]);
        return 0;
    }
    if (command == "drain" && argc == 3) {
        auto queue = mq::Queue::open(path, mq::kReceiveAccess);
        if (!queue) return fail("open", queue.hr());
        int count = 0;
        for (;;) {
            auto m = queue->receive(0);
            if (!m) return fail("receive", m.hr());
            if (!*m) break;
            ++count;
            std::printf("  message %d: body type %u, %zu bytes \"%s\", extension \"%s\"\n", count, unsigned((*m)->body.type),
                        (*m)->body.bytes.size(), printable((*m)->body.bytes).c_str(), printable((*m)->extension).c_str());
        }
        std::printf("%d message%s in %s\n", count, count == 1 ? "" : "s", argv[2]);
        return 0;
    }
    std::fprintf(stderr, "usage: queue-tool create|send|drain <path> ...\n");
    return 2;
}
