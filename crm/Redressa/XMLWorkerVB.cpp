/*
 * Adds, removes, credits and debits accounts in an XML file under a COM+ transaction, using the
 * CRM log to make a plain file's changes undoable. Each operation sets up the clerk and the
 * compensator, reads the current balance, forces out a log record, then reloads and changes the
 * file and votes through the object context. The record has to come before the save, because the
 * compensator works from it when the transaction aborts. The document, the clerk and the record
 * array live in the object and are reused between operations.
 */
#include "XMLWorkerVB.h"

#include <cmath>

#include "complus/contexts.h"
#include "complus/crm.h"
#include "forms/app.h"
#include "forms/conversions.h"
#include "forms/objects.h"
#include "forms/variant.h"
#include "kernel/sync.h"

using namespace trellis::forms;
using redressa::AccountFile;

namespace {

// How long the worker keeps trying while the CRM's recovery runs: attempts a short pause apart.
constexpr int kRegistrationAttempts = 3000;
// At most 2,999 pauses fall between 3,000 attempts, and 2,999 x 20 ms makes the wait about a
// minute, plus the time of the calls themselves.
constexpr DWORD kRegistrationPauseMs = 20;

}  // namespace

void XMLWorkerVB::Class_Initialize() {
    record_ = SafeArrayCreateVector(VT_VARIANT, 0, 4);
    if (!record_) throw RuntimeError(vbErrOutOfMemory);
}

void XMLWorkerVB::Class_Terminate() {
    if (record_) SafeArrayDestroy(record_);
    record_ = nullptr;
}

// The clerk must exist before a compensator can be registered with it. Each step is skipped once
// it has succeeded, and each shows its own run-time errors without throwing them on.
void XMLWorkerVB::InitializeCRM() {
    if (!clerk_) ObtainCRMClerk();
    RegisterCompensator();
}

void XMLWorkerVB::ObtainCRMClerk() {
    try {
        clerk_ = New<ICrmLogControl>(CLSID_CRMClerk);
    } catch (const RuntimeError& e) {
        MsgBox("ObtainCRMClerk ErrorHandler " + e.description());
    }
}

void XMLWorkerVB::RegisterCompensator() {
    if (registered_) return;
    try {
        if (!clerk_) throw RuntimeError(vbErrObjectNotSet);
        std::u16string progId = u"Redressa.XMLCompensatorVB", description = u"XML VB Compensator component";
        for (int attempt = 1;; ++attempt) {
            HRESULT hr = clerk_->RegisterCompensator(progId.data(), description.data(), CRMREGFLAG_ALLPHASES);
            // While the CRM recovers, let the thread's messages run and try again, up to the bound.
            if (hr == XACT_E_RECOVERYINPROGRESS && attempt < kRegistrationAttempts) {
                DoEvents();
                Sleep(kRegistrationPauseMs);
                continue;
            }
            // The last attempt arrives here even with recovery still running, so the wait ends as
            // an error instead of looping on.
            check(hr, clerk_.get(), IID_ICrmLogControl);
            break;
        }
        registered_ = true;
    } catch (const RuntimeError& e) {
        MsgBox("XMLVBWorker: RegisterCompensator" + e.description() + " - " + Hex(Variant(e.number())));
    }
}

// Compares by value, so an entry reading 0042 matches account 42; an entry whose number is not
// numeric raises an error that ends the search.
int32_t XMLWorkerVB::find(IXMLDOMNodeList* list, int32_t account) {
    return file_.walk(list, [account](IXMLDOMNode* entry) {
        return CDbl(Variant(AccountFile::text(AccountFile::child(entry, 0).get()))) == double(account);
    });
}

// False stands for any run-time error as well as a missing account: an empty document or a balance
// that is no number gives the same answer. The balance argument is written only on success.
bool XMLWorkerVB::GetBalance(int32_t account, const String& path, double& balance) {
    try {
        file_.load(path);
        if (!file_.root()) return false;
        trellis::ComPtr<IXMLDOMNodeList> list = file_.accounts();
        int32_t at = find(list.get(), account);
        if (at >= file_.length(list.get())) return false;
        balance = CDbl(Variant(AccountFile::text(AccountFile::child(AccountFile::item(list.get(), at).get(), 1).get())));
        return true;
    } catch (const RuntimeError&) {
        return false;
    }
}

void XMLWorkerVB::writeRecord(int16_t command, int32_t account, double balance, const String& path) {
    const Variant values[4] = {Variant(command), Variant(account), Variant(balance), Variant(path)};
    for (LONG i = 0; i < 4; ++i) {
        VARIANT v;
        VariantInit(&v);
        values[i].toVARIANT(&v);
        HRESULT hr = SafeArrayPutElement(record_, &i, &v);
        VariantClear(&v);
        check(hr);
    }
    if (!clerk_) throw RuntimeError(vbErrObjectNotSet);
    VARIANT record;
    VariantInit(&record);
    // Passed by reference, so record does not own the array: it is not cleared here, and record_
    // stays for the next record.
    record.vt = VT_ARRAY | VT_VARIANT | VT_BYREF;
    record.pparray = &record_;
    check(clerk_->WriteLogRecordVariants(&record), clerk_.get(), IID_ICrmLogControl);
    // The log is forced out before the caller changes the file, so a crash after the save still
    // finds the record.
    check(clerk_->ForceLog(), clerk_.get(), IID_ICrmLogControl);
}

void XMLWorkerVB::SetComplete() {
    trellis::ComPtr<IObjectContext> context;
    if (FAILED(GetObjectContext(context.put())) || !context) throw RuntimeError(vbErrObjectNotSet);
    check(context->SetComplete(), context.get(), IID_IObjectContext);
}

void XMLWorkerVB::SetAbort() {
    trellis::ComPtr<IObjectContext> context;
    if (FAILED(GetObjectContext(context.put())) || !context) throw RuntimeError(vbErrObjectNotSet);
    check(context->SetAbort(), context.get(), IID_IObjectContext);
}

void XMLWorkerVB::Add(int32_t account, double balance, const String& path) {
    InitializeCRM();
    try {
        double existing = 0;
        if (GetBalance(account, path, existing)) {
            MsgBox("Account already exists");
            SetAbort();
            return;
        }
        writeRecord(1, account, balance, path);
        file_.load(path);
        trellis::ComPtr<IXMLDOMNodeList> list = file_.accounts();
        if (find(list.get(), account) < file_.length(list.get())) {
            SetAbort();
            return;
        }
        file_.appendAccount(CStr(Variant(account)), CStr(Variant(balance)));
        file_.save(path);
        SetComplete();
    } catch (const RuntimeError& e) {
        MsgBox("An error occured in ADD " + e.description());
    }
}

void XMLWorkerVB::Remove(int32_t account, const String& path) {
    InitializeCRM();
    try {
        double balance = 0;
        if (!GetBalance(account, path, balance)) {
            MsgBox("Couldn't get balance!");
            SetAbort();
            return;
        }
        // The balance read above goes into the record because undoing a removal has to build the
        // account again from it.
        writeRecord(2, account, balance, path);
        file_.load(path);
        trellis::ComPtr<IXMLDOMNodeList> list = file_.accounts();
        int32_t at = find(list.get(), account);
        if (at >= file_.length(list.get())) {
            SetAbort();
            return;
        }
        file_.removeAccount(AccountFile::item(list.get(), at).get());
        file_.save(path);
        SetComplete();
    } catch (const RuntimeError&) {
        MsgBox("Account was NOT removed!");
    }
}

void XMLWorkerVB::ChangeAccount(int32_t account, double amount, bool credit, const String& path) {
    InitializeCRM();
    try {
        double before = 0;
        if (!GetBalance(account, path, before)) {
            SetAbort();
            return;
        }
        // Logs the balance from before the change: with 100 on the account and a credit of 25, the
        // record holds 3, the account, 100 and the path, the file gets 125, and an abort writes
        // 100 back.
        writeRecord(3, account, before, path);
        file_.load(path);
        trellis::ComPtr<IXMLDOMNodeList> list = file_.accounts();
        int32_t at = find(list.get(), account);
        if (at >= file_.length(list.get())) {
            SetAbort();
            return;
        }
        trellis::ComPtr<IXMLDOMNode> balanceNode = AccountFile::child(AccountFile::item(list.get(), at).get(), 1);
        double now = CDbl(Variant(AccountFile::text(balanceNode.get())));
        double after = credit ? now + amount : now - amount;
        // An infinite or undefined result is stopped before the node changes; the handler below
        // then votes to abort.
        if (!std::isfinite(after)) throw RuntimeError(vbErrOverflow);
        AccountFile::setText(balanceNode.get(), CStr(Variant(after)));
        file_.save(path);
        SetComplete();
    } catch (const RuntimeError&) {
        // The vote itself failing here (no context) is not passed on either.
        try {
            SetAbort();
        } catch (const RuntimeError&) {
        }
    }
}
