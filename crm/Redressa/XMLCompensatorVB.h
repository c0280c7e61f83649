// XMLCompensatorVB: the worker's compensator. The CRM hands it each clerk's log records when the
// transaction ends; the prepare and commit phases leave the account file alone, the abort phase undoes
// each record's change. Accounts match by the exact text of their number here, not by value.
#pragma once

#include "AccountFile.h"
#include "Redressa.h"
#include "forms/component.h"

class XMLCompensatorVB : public trellis::forms::BasicClass<XMLCompensatorVB, _XMLCompensatorVB>,
                         public ICrmCompensatorVariants {
    using Base = trellis::forms::BasicClass<XMLCompensatorVB, _XMLCompensatorVB>;

public:
    // ICrmCompensatorVariants is no dispatch interface: answered here beside the run time's interfaces.
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (ppv && riid == IID_ICrmCompensatorVariants) {
            *ppv = static_cast<ICrmCompensatorVariants*>(this);
            AddRef();
            return S_OK;
        }
        return Base::QueryInterface(riid, ppv);
    }
    ULONG AddRef() override { return Base::AddRef(); }
    ULONG Release() override { return Base::Release(); }

    HRESULT SetLogControlVariants(ICrmLogControl* pLogControl) override {
        logControl_ = pLogControl;
        return S_OK;
    }
    HRESULT BeginPrepareVariants() override { return S_OK; }
    HRESULT PrepareRecordVariants(VARIANT* pLogRecord, VARIANT_BOOL* pbForget) override {
        return procedure(IID_ICrmCompensatorVariants, pbForget, [&] {
            readRecord(pLogRecord);
            return VARIANT_BOOL(VARIANT_FALSE);
        });
    }
    HRESULT EndPrepareVariants(VARIANT_BOOL* pbOkToPrepare) override {
        if (!pbOkToPrepare) return E_POINTER;
        *pbOkToPrepare = VARIANT_TRUE;
        return S_OK;
    }
    HRESULT BeginCommitVariants(VARIANT_BOOL) override { return S_OK; }
    HRESULT CommitRecordVariants(VARIANT* pLogRecord, VARIANT_BOOL* pbForget) override {
        return procedure(IID_ICrmCompensatorVariants, pbForget, [&] {
            readRecord(pLogRecord);
            return VARIANT_BOOL(VARIANT_FALSE);
        });
    }
    HRESULT EndCommitVariants() override { return S_OK; }
    // A recovery run is undone like any other.
    HRESULT BeginAbortVariants(VARIANT_BOOL) override { return S_OK; }
    HRESULT AbortRecordVariants(VARIANT* pLogRecord, VARIANT_BOOL* pbForget) override {
        return procedure(IID_ICrmCompensatorVariants, pbForget, [&] {
            readRecord(pLogRecord);
            return VARIANT_BOOL(undo() ? VARIANT_TRUE : VARIANT_FALSE);
        });
    }
    HRESULT EndAbortVariants() override { return S_OK; }

private:
    using String = trellis::forms::String;

    // Copies the record's four values (command, account number, balance, path); a record that is not an
    // array holding them is an error, which fails the call before anything else happens.
    void readRecord(const VARIANT* record);
    // Undoes the current record's change; true when the CRM may forget the record.
    bool undo();
    int32_t find(IXMLDOMNodeList* list);

    trellis::ComPtr<ICrmLogControl> logControl_;  // held, not used
    int16_t command_ = 0;
    int32_t account_ = 0;
    double balance_ = 0;
    String path_;
    redressa::AccountFile file_;
};
