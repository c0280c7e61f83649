#include "XMLCompensatorVB.h"

#include "forms/app.h"
#include "forms/conversions.h"
#include "forms/variant.h"

using namespace trellis::forms;
using redressa::AccountFile;

void XMLCompensatorVB::readRecord(const VARIANT* record) {
    if (!record) throw RuntimeError(vbErrObjectNotSet);
    Variant values = Variant::fromVARIANT(*record);
    if (!values.isArray() || values.arrayData().bounds.size() != 1) throw RuntimeError(vbErrTypeMismatch);
    // Error 9 for a record without one of the four positions, 13 for a value of the wrong kind.
    int16_t command = CInt(values(0));
    int32_t account = CLng(values(1));
    double balance = CDbl(values(2));
    String path = CStr(values(3));
    command_ = command;
    account_ = account;
    balance_ = balance;
    path_ = path;
}

int32_t XMLCompensatorVB::find(IXMLDOMNodeList* list) {
    String number = CStr(Variant(account_));
    return file_.walk(list, [&number](IXMLDOMNode* entry) {
        return AccountFile::text(AccountFile::child(entry, 0).get()) == number;
    });
}

bool XMLCompensatorVB::undo() {
    bool forget = false;
    try {
        switch (command_) {
            case 1: {  // an add: remove the account again
                file_.load(path_);
                trellis::ComPtr<IXMLDOMNodeList> list = file_.accounts();
                int32_t count = file_.length(list.get());
                int32_t at = find(list.get());
                // With no account at all there is no number to compare with.
                if (count == 0) throw RuntimeError(vbErrObjectNotSet);
                if (at < count) {
                    file_.removeAccount(AccountFile::item(list.get(), at).get());
                    file_.save(path_);
                    forget = true;
                }
                break;
            }
            case 2: {  // a remove: put the account back at the end, unless it is there
                file_.load(path_);
                trellis::ComPtr<IXMLDOMNodeList> list = file_.accounts();
                if (find(list.get()) < file_.length(list.get())) {
                    forget = true;
                    break;
                }
                file_.appendAccount(CStr(Variant(account_)), CStr(Variant(balance_)));
                file_.save(path_);
                forget = true;
                break;
            }
            case 3: {  // a credit or debit: the balance from before it
                file_.load(path_);
                trellis::ComPtr<IXMLDOMNodeList> list = file_.accounts();
                int32_t count = file_.length(list.get());
                int32_t at = find(list.get());
                if (count == 0) throw RuntimeError(vbErrObjectNotSet);
                if (at >= count) {
                    // The account is gone: forgotten, and its balance node is looked for past the end.
                    forget = true;
                    throw RuntimeError(vbErrObjectNotSet);
                }
                AccountFile::setText(AccountFile::child(AccountFile::item(list.get(), at).get(), 1).get(),
                                     CStr(Variant(balance_)));
                file_.save(path_);
                forget = true;
                break;
            }
            default: forget = true; break;
        }
    } catch (const RuntimeError& e) {
        MsgBox("XMLWorker, AbortRecordVariant error: " + e.description());
    }
    return forget;
}
