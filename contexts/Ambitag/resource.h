// Resource identifiers of Ambitag (string 100 the project, 101 the class; script 102).
#define IDS_PROJNAME 100
#define IDS_VBGUID_DESC 101
#define IDR_VBGUID 102
