// Resource identifiers of Mimicor2 (string 100 the project, 101 the class; script 102).
#define IDS_PROJNAME 100
#define IDS_MIMICOR2_DESC 101
#define IDR_MIMICOR2 102
