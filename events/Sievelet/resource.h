// Resource identifiers of Sievelet (string 100 the project, 101 the class; script 102).
#define IDS_PROJNAME 100
#define IDS_FILTER_DESC 101
#define IDR_FILTER 102
