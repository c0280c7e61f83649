// Heraldcall: the publisher of the event class TradeTicker. It fires the chosen method on a new event
// object; writes or clears the catalog's publisher filter of the event class; or attaches a filter at run
// time and fires through it. No handler catches errors: the run time reports them and the program ends.
#include "COMAdmin.h"
#include "EventSystem.h"
#include "Heraldine.h"
#include "forms/forms.h"

using namespace trellis::forms;
using trellis::ComPtr;

namespace {

// The C++ publisher filter, a class of its own library that this program knows only by identifier.
constexpr CLSID CLSID_Filter = {0xC02560AA, 0x95B6, 0x419D, {0xAD, 0x0E, 0x8E, 0x4F, 0x7F, 0xFF, 0x64, 0x93}};

const Font kBold = {.bold = true};

// Handlers find controls by these names, so a rename has to be made in the form class too.
// BondPrice starts selected with the symbol and price boxes enabled and the other three disabled,
// which is the state priceInputs leaves, so the form is consistent before the first click.
const FormSpec kEventClientApp = {
    .name = "EventClientApp",
    .caption = "Quarrendon, Chapter 11 - C++ Event Class Client",
    .rect = {0, 0, 6225, 6630},
    .startUpPosition = StartUpPosition::WindowsDefault,
    .controls =
        {
            {.name = "Label4", .kind = ControlKind::Label,
             .caption = "This Application allows you to execute the C++ Event class, which will fire any subscribers "
                        "to that event (Run the Ortavel11 program to create such a subscription).  In addition, this "
                        "application allows you to associate the C++ Event class with a publisher filter temporarily "
                        "at run time, or permanently using the COM Admin objects. ",
             .rect = {240, 120, 5775, 1215}, .font = kBold, .foreColor = vbWindowText, .backColor = vbScrollBars},
            {.name = "Frame3", .kind = ControlKind::Frame, .rect = {120, 1440, 6015, 2415}},
            {.name = "JustRun", .kind = ControlKind::CommandButton, .caption = "1.)", .rect = {240, 240, 495, 495},
             .parent = "Frame3"},
            {.name = "Label1", .kind = ControlKind::Label, .caption = "Run the Event Class",
             .rect = {840, 360, 3975, 375}, .parent = "Frame3"},
            {.name = "Associate", .kind = ControlKind::CommandButton, .caption = "2.)", .rect = {240, 840, 495, 495},
             .parent = "Frame3"},
            {.name = "Label2", .kind = ControlKind::Label,
             .caption = "Associate the Event Class with C++ Filter using Administrative Objects",
             .rect = {840, 960, 5055, 255}, .parent = "Frame3"},
            {.name = "AssociateIE", .kind = ControlKind::CommandButton, .caption = "3.)",
             .rect = {240, 1440, 495, 495}, .parent = "Frame3"},
            {.name = "Label3", .kind = ControlKind::Label,
             .caption = "Associate the Event Class with Filter using IMultiInterfaceEventControl and run the selected "
                        "method of the Event Class.",
             .rect = {840, 1440, 4935, 495}, .parent = "Frame3"},
            {.name = "Frame4", .kind = ControlKind::Frame, .caption = "Method to Execute",
             .rect = {120, 3840, 6015, 2655}},
            {.name = "BondPrice", .kind = ControlKind::OptionButton, .caption = "BondPriceChanged",
             .rect = {240, 360, 1815, 375}, .parent = "Frame4", .value = 1},
            {.name = "StockPrice", .kind = ControlKind::OptionButton, .caption = "StockPriceChanged",
             .rect = {240, 720, 1815, 255}, .parent = "Frame4"},
            {.name = "SellerFOUND", .kind = ControlKind::OptionButton, .caption = "SellerFound",
             .rect = {240, 1200, 1335, 375}, .parent = "Frame4"},
            {.name = "BuyerFOUND", .kind = ControlKind::OptionButton, .caption = "BuyerFound",
             .rect = {240, 1560, 1335, 375}, .parent = "Frame4"},
            {.name = "Line1", .kind = ControlKind::Line, .rect = {240, 1080, 5640, 0}, .parent = "Frame4"},
            {.name = "Symb", .kind = ControlKind::Label, .caption = "cuspid:", .rect = {3000, 240, 1335, 255},
             .parent = "Frame4", .font = kBold},
            {.name = "SymText", .kind = ControlKind::TextBox, .text = "DQE", .rect = {3000, 480, 1215, 375},
             .parent = "Frame4"},
            {.name = "Pric", .kind = ControlKind::Label, .caption = "Price:", .rect = {4560, 240, 735, 255},
             .parent = "Frame4", .font = kBold},
            {.name = "PriceText", .kind = ControlKind::TextBox, .text = "1.00", .rect = {4560, 480, 1215, 375},
             .parent = "Frame4"},
            {.name = "Sec", .kind = ControlKind::Label, .caption = "Security", .rect = {3000, 1200, 735, 255},
             .parent = "Frame4", .font = kBold},
            {.name = "SecText", .kind = ControlKind::TextBox, .text = "SecurityString",
             .rect = {3000, 1440, 1215, 375}, .parent = "Frame4", .enabled = false},
            {.name = "Ask", .kind = ControlKind::Label, .caption = "AskPrice", .rect = {4560, 1200, 855, 255},
             .parent = "Frame4", .font = kBold},
            {.name = "AskText", .kind = ControlKind::TextBox, .text = "44.00", .rect = {4560, 1440, 1215, 375},
             .parent = "Frame4", .enabled = false},
            {.name = "TdID", .kind = ControlKind::Label, .caption = "TraderID", .rect = {3000, 1920, 735, 255},
             .parent = "Frame4", .font = kBold},
            {.name = "TraderText", .kind = ControlKind::TextBox, .text = "349827", .rect = {3000, 2160, 1215, 375},
             .parent = "Frame4", .enabled = false},
        },
};

const String kQuote = u"\"";
const String kApplication = "Quarrendon Chapter 11";
// The text form of CLSID_Filter, for the catalog property that takes a string. Both must name the
// same class, or the permanent and the run-time association would use different filters.
const String kFilterClsid = "{C02560AA-95B6-419D-AD0E-8E4F7FFF6493}";

// An argument of a call: a BSTR that lives for the call.
class BstrArg {
public:
    explicit BstrArg(const String& s) : b_(s.toBstr()) {}
    ~BstrArg() { SysFreeString(b_); }
    // A copy would hold the same BSTR, and both destructors would free it.
    BstrArg(const BstrArg&) = delete;
    BstrArg& operator=(const BstrArg&) = delete;
    // Lends the pointer without giving up ownership. A temporary BstrArg in an argument list lives
    // until the full expression ends, so the string is still valid while the called method runs.
    operator BSTR() const { return b_; }

private:
    BSTR b_;
};

// Owns a VARIANT for one scope: default-constructed to receive a value through &v, or filled from
// a Variant to pass one in. The destructor releases whatever it holds by then.
struct VariantArg {
    VARIANT v;
    // Makes v a valid empty VARIANT, so that VariantClear is well defined even if the call meant
    // to fill it fails.
    VariantArg() { VariantInit(&v); }
    explicit VariantArg(const Variant& value) {
        VariantInit(&v);
        value.toVARIANT(&v);
    }
    ~VariantArg() { VariantClear(&v); }
    VariantArg(const VariantArg&) = delete;
    VariantArg& operator=(const VariantArg&) = delete;
};

// The option buttons only relabel and enable boxes; which event is fired is decided when a command
// button is clicked, from the option checked at that moment. Event objects last for one click,
// while the filter, the catalog objects and associated_ stay with the window between clicks.
class EventClientApp : public Form {
public:
    EventClientApp() : Form(kEventClientApp) {
        on("BondPrice", Event::Click, [this] { priceInputs("Symb", "cuspid"); });
        on("StockPrice", Event::Click, [this] { priceInputs("Symb", "Stock Symbol"); });
        on("SellerFOUND", Event::Click, [this] { matchInputs("Ask Price"); });
        on("BuyerFOUND", Event::Click, [this] { matchInputs("Sell Price"); });
        on("JustRun", Event::Click, [this] { JustRun_Click(); });
        on("Associate", Event::Click, [this] { Associate_Click(); });
        on("AssociateIE", Event::Click, [this] { AssociateIE_Click(); });
    }

private:
    // Keeps the two input groups exclusive: true opens symbol and price, false opens security,
    // trader and ask price. The groups match the argument lists of ITradeTicker and ITradeMatch.
    void enableInputs(bool price) {
        ctl("SymText").setEnabled(price);
        ctl("PriceText").setEnabled(price);
        ctl("SecText").setEnabled(!price);
        ctl("TraderText").setEnabled(!price);
        ctl("AskText").setEnabled(!price);
    }
    void priceInputs(const String& label, const String& caption) {
        ctl(label).setCaption(caption);
        enableInputs(true);
    }
    void matchInputs(const String& caption) {
        // Seller and buyer events share the AskText box, so only its caption tells the user which
        // price is meant.
        ctl("Ask").setCaption(caption);
        enableInputs(false);
    }

    double price(const char* box) { return CDbl(Variant(ctl(box).text())); }

    // Both pointers must belong to the same event object. Each event goes out through the
    // interface that declares it, and check is given that same pointer and its IID, so the three
    // have to be changed together.
    void fireSelected(ITradeTicker* ticker, ITradeMatch* match) {
        if (ctl("StockPrice").checked()) {
            check(ticker->StockPriceChanged(BstrArg(ctl("SymText").text()), price("PriceText")), ticker,
                  IID_ITradeTicker);
        } else if (ctl("BondPrice").checked()) {
            check(ticker->BondPriceChanged(BstrArg(ctl("SymText").text()), price("PriceText")), ticker,
                  IID_ITradeTicker);
        } else if (ctl("BuyerFOUND").checked()) {
            check(match->BuyerFound(BstrArg(ctl("SecText").text()), BstrArg(ctl("TraderText").text()),
                                    price("AskText")),
                  match, IID_ITradeMatch);
        } else {
            // Reached for SellerFOUND, and also if no option is checked.
            check(match->SellerFound(BstrArg(ctl("SecText").text()), BstrArg(ctl("TraderText").text()),
                                     price("AskText")),
                  match, IID_ITradeMatch);
        }
    }

    void JustRun_Click() {
        ComPtr<ITradeMatch> match = New<ITradeMatch>(CLSID_TradeTicker);
        // Asks the object just created for its second interface; a second New would give
        // fireSelected two unrelated event objects.
        ComPtr<ITradeTicker> ticker = Set<ITradeTicker>(match);
        fireSelected(ticker.get(), match.get());
    }

    // The order matters: the filter is attached to a new event object, then initialised with that
    // object's event control, and only then is the event fired, so that the firing passes through
    // a filter that is ready.
    void AssociateIE_Click() {
        ComPtr<ITradeMatch> match = New<ITradeMatch>(CLSID_TradeTicker);
        ComPtr<ITradeTicker> ticker = Set<ITradeTicker>(match);
        ComPtr<IMultiInterfaceEventControl> control = Set<IMultiInterfaceEventControl>(match);
        // Created on the first click and kept; later clicks attach the same filter object to their
        // own new event object and initialise it again.
        if (!filter_) filter_ = Set<IMultiInterfacePublisherFilter>(New(CLSID_Filter, IID_IMultiInterfacePublisherFilter));
        // A failure here leaves the handler before Detach exists, so nothing is undone that was
        // not done.
        check(control->SetMultiInterfacePublisherFilter(filter_.get()), control.get(), IID_IMultiInterfaceEventControl);
        // The filter keeps the event control it was initialised with; the event object lets go of the
        // filter when the click is done, so that the two do not keep each other alive.
        struct Detach {
            IMultiInterfaceEventControl* control;
            // Runs on normal exit and also when Initialize or the firing throws. The raw pointer
            // is still valid because detach is declared after the ComPtr named control and is
            // therefore destroyed before it. The result is not passed to check, since an exception
            // must not leave a destructor during unwinding.
            ~Detach() { control->SetMultiInterfacePublisherFilter(nullptr); }
        } detach{control.get()};
        check(filter_->Initialize(control.get()), filter_.get(), IID_IMultiInterfacePublisherFilter);
        fireSelected(ticker.get(), match.get());
    }

    // Walks the COM+ catalog from the applications to one application, then to its components and
    // the event class, and there sets or clears the filter property. Each click toggles: the first
    // one writes the filter's identifier, the second one clears it.
    void Associate_Click() {
        // The catalog object is created once, but the collections below are fetched again on each
        // click, so the search works on the catalog's present contents.
        if (!catalog_) catalog_ = New<ICOMAdminCatalog>(CLSID_COMAdminCatalog);
        ComPtr<IDispatch> d;
        check(catalog_->GetCollection(BstrArg("Applications"), d.put()), catalog_.get(), IID_ICOMAdminCatalog);
        apps_ = Set<ICatalogCollection>(d);
        // A catalog collection holds no objects until Populate reads them in; without it find
        // would count zero and report the application as missing.
        check(apps_->Populate(), apps_.get(), IID_ICatalogCollection);

        app_ = find(apps_.get(), "Name", kApplication);
        if (!app_) {
            MsgBox("Did not find the specified COM+ Application: " + kQuote + kApplication + kQuote);
            return;
        }
        VariantArg key;
        // The key identifies the application found, and passing it to GetCollection selects the
        // components of that application alone.
        check(app_->get_Key(&key.v), app_.get(), IID_ICatalogObject);
        check(apps_->GetCollection(BstrArg("Components"), key.v, d.put()), apps_.get(), IID_ICatalogCollection);
        comps_ = Set<ICatalogCollection>(d);
        check(comps_->Populate(), comps_.get(), IID_ICatalogCollection);
        // The ProgID is compared as a whole, so the version suffix ".1" has to match what the
        // component was registered with.
        comp_ = find(comps_.get(), "ProgID", "Heraldine.TradeTicker.1");
        if (!comp_) {
            MsgBox("Did not find the C++ event class: " + kQuote + kApplication + kQuote);
            return;
        }

        // The window's own memory decides, not what the catalog holds now.
        VariantArg filter(Variant(associated_ ? String() : kFilterClsid));
        // Changes only the object held in comps_; the catalog itself is untouched until
        // SaveChanges.
        check(comp_->put_Value(BstrArg("MultiInterfacePublisherFilterCLSID"), filter.v), comp_.get(),
              IID_ICatalogObject);
        // From here on the flag describes the new state: the caption offers the opposite action
        // for the next click, and the final message reports what was just done.
        associated_ = !associated_;
        ctl("Associate").setCaption(associated_ ? "Remove the Publisher filter from the event Class"
                                                : "Associate Event Class with Filter using Administrative Objects");
        int32_t changed = 0;
        // Writes the pending property change to the catalog. It has to be called on comps_, the
        // collection the changed object came from. The count it returns is not used.
        check(comps_->SaveChanges(&changed), comps_.get(), IID_ICatalogCollection);
        check(apps_->SaveChanges(&changed), apps_.get(), IID_ICatalogCollection);
        MsgBox(associated_ ? "Publisher filter has been associated with the event class."
                           : "Publisher filter has been disassociated with the event class.");
    }

    // The first object of the collection, in catalog order, whose property has that text.
    static ComPtr<ICatalogObject> find(ICatalogCollection* c, const String& property, const String& wanted) {
        int32_t count = 0;
        check(c->get_Count(&count), c, IID_ICatalogCollection);
        // Catalog items are numbered from 0, so the last valid index is count - 1.
        for (int32_t i = 0; i < count; ++i) {
            ComPtr<IDispatch> d;
            check(c->get_Item(i, d.put()), c, IID_ICatalogCollection);
            ComPtr<ICatalogObject> o = Set<ICatalogObject>(d);
            VariantArg v;
            check(o->get_Value(BstrArg(property), &v.v), o.get(), IID_ICatalogObject);
            // The value is converted to text first, so a property of another variant type can be
            // compared too. Objects that do not match are released at the end of their turn.
            if (Variant::fromVARIANT(v.v).toString() == wanted) return o;
        }
        // An empty pointer stands for no match, an empty collection included; callers must test it
        // before use.
        return {};
    }

    ComPtr<IMultiInterfacePublisherFilter> filter_;
    ComPtr<ICOMAdminCatalog> catalog_;
    ComPtr<ICatalogCollection> apps_, comps_;
    ComPtr<ICatalogObject> app_, comp_;
    // Starts false with each new window, so the first click after a start writes the filter even
    // if the catalog already has it.
    bool associated_ = false;
};

}  // namespace

int main(int argc, char** argv) { return runProgram<EventClientApp>(argc, argv); }
