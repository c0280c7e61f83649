// Resource identifiers of Pairwell (string 100 the project, 101 the class; script 102).
#define IDS_PROJNAME 100
#define IDS_NONOLE2_DESC 101
#define IDR_NONOLE2 102
