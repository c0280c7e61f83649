// XMLWorkerVB: the account worker. Every operation registers the compensator with its CRM clerk, writes
// and forces one log record of what it is about to do, then changes the account file and votes on the
// caller's transaction. Errors are shown in message boxes and never reach the caller.
#pragma once

#include "AccountFile.h"
#include "Redressa.h"
#include "forms/component.h"

class XMLWorkerVB : public trellis::forms::BasicClass<XMLWorkerVB, _XMLWorkerVB> {
public:
    HRESULT AddAccount(int32_t* AccountNumber, double* Balance, BSTR* Filename) override {
        if (!AccountNumber || !Balance || !Filename) return E_POINTER;
        return procedure(IID__XMLWorkerVB, [&] { Add(*AccountNumber, *Balance, text(*Filename)); });
    }
    HRESULT RemoveAccount(int32_t* AccountNumber, BSTR* Filename) override {
        if (!AccountNumber || !Filename) return E_POINTER;
        return procedure(IID__XMLWorkerVB, [&] { Remove(*AccountNumber, text(*Filename)); });
    }
    HRESULT CreditAccount(int32_t* AccountNumber, double* Amount, BSTR* Filename) override {
        if (!AccountNumber || !Amount || !Filename) return E_POINTER;
        return procedure(IID__XMLWorkerVB, [&] { ChangeAccount(*AccountNumber, *Amount, true, text(*Filename)); });
    }
    HRESULT DebitAccount(int32_t* AccountNumber, double* Amount, BSTR* Filename) override {
        if (!AccountNumber || !Amount || !Filename) return E_POINTER;
        return procedure(IID__XMLWorkerVB, [&] { ChangeAccount(*AccountNumber, *Amount, false, text(*Filename)); });
    }

protected:
    void Class_Initialize() override;
    void Class_Terminate() override;

private:
    using String = trellis::forms::String;
    static String text(BSTR b) { return b ? String(std::u16string(b, SysStringLen(b))) : String(); }

    void Add(int32_t account, double balance, const String& path);
    void Remove(int32_t account, const String& path);
    void ChangeAccount(int32_t account, double amount, bool credit, const String& path);

    void InitializeCRM();
    void ObtainCRMClerk();
    void RegisterCompensator();
    bool GetBalance(int32_t account, const String& path, double& balance);
    // The position of the first account whose number reads as `account`, or the list's length.
    int32_t find(IXMLDOMNodeList* list, int32_t account);
    void writeRecord(int16_t command, int32_t account, double balance, const String& path);
    void SetComplete();
    void SetAbort();

    trellis::ComPtr<ICrmLogControl> clerk_;
    bool registered_ = false;
    SAFEARRAY* record_ = nullptr;  // the log record's four values, reused by every operation
    redressa::AccountFile file_;
};
