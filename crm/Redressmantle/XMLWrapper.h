// XMLWrapper: holds one transaction open across the user's account operations. It keeps itself activated
// after each call, forwards the operations to a worker created in its own context (so the worker joins
// its transaction), and ends the transaction on Commit or Abort.
#pragma once

#include "Redressa.h"
#include "Redressmantle.h"
#include "complus/contexts.h"
#include "forms/component.h"

class XMLWrapper : public trellis::forms::BasicClass<XMLWrapper, _XMLWrapper> {
public:
    HRESULT AddAccount(int32_t* AccountNumber, double* Balance, BSTR* filename) override {
        return procedure(IID__XMLWrapper, [&] { forward(worker()->AddAccount(AccountNumber, Balance, filename)); });
    }
    HRESULT RemoveAccount(int32_t* AccountNumber, BSTR* filename) override {
        return procedure(IID__XMLWrapper, [&] { forward(worker()->RemoveAccount(AccountNumber, filename)); });
    }
    HRESULT CreditAccount(int32_t* AccountNumber, double* Amount, BSTR* filename) override {
        return procedure(IID__XMLWrapper, [&] { forward(worker()->CreditAccount(AccountNumber, Amount, filename)); });
    }
    HRESULT DebitAccount(int32_t* AccountNumber, double* Amount, BSTR* filename) override {
        return procedure(IID__XMLWrapper, [&] { forward(worker()->DebitAccount(AccountNumber, Amount, filename)); });
    }
    HRESULT Abort() override;
    HRESULT Commit() override;

protected:
    void Class_Initialize() override;

private:
    _XMLWorkerVB* worker();
    // Reports a failed worker call; an aborted transaction also ends this activation with it.
    void forward(HRESULT hr);

    trellis::ComPtr<IObjectContext> context_;
    trellis::ComPtr<IContextState> state_;
    trellis::ComPtr<_XMLWorkerVB> worker_;
};
