// A server for the error information tests: exports one Raiser over the socket transport, writes its OBJREF
// (hex) to the file named by argv[1] (complete once renamed into place) and serves until killed.
#include "error_info_object.h"
#include "exported_object_server.h"

using namespace trellis;

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    return testing::serveExported(argv[1], [] { return ComPtr<IDispatch>::adopt(makeObject<testing::Raiser>()); });
}
