// Resource identifiers of SyncCalc.
#define IDS_PROJNAME 100
#define IDR_SYNCCALC 101
