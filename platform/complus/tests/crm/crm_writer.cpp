// A process that dies in the middle of a transaction, for the recovery tests:
//   crm_writer <application> <journal> force-then-die   one record forced, one not, then killed
//   crm_writer <application> <journal> commit-then-die  killed as the commit phase begins
#include <cstdio>
#include <cstring>

#include "crm_support.h"

using namespace crm_test;

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    auto application = trellis::parseGuid(std::string_view(argv[1]));
    if (!application || FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 2;
    installCompensator(argv[2]);
    useManualWork();
    auto transaction = std::make_shared<ManualTransaction>();
    setWork(trellis::complus::crm::testing::Work{*application, transaction});

    auto clerk = newClerk();
    if (!clerk || FAILED(clerk->RegisterCompensator(kCompensator, u"recording", CRMREGFLAG_ALLPHASES))) return 3;
    auto forced = Record::account(1, 7, 100, u"a.xml");
    auto unforced = Record::account(3, 7, 90, u"a.xml");
    if (FAILED(clerk->WriteLogRecordVariants(forced->get())) || FAILED(clerk->ForceLog())) return 4;
    if (std::strcmp(argv[3], "force-then-die") == 0) {
        if (FAILED(clerk->WriteLogRecordVariants(unforced->get()))) return 4;
        kill(getpid(), SIGKILL);
    } else if (std::strcmp(argv[3], "commit-then-die") == 0) {
        behaviour().dieInCommit = true;
        transaction->end(true);
        trellis::complus::crm::testing::waitForDeliveries();
    }
    return 5;  // not reached when the process dies as asked
}
