// Resource identifiers of Mimicor1 (string 100 the project, 101 the class; script 102).
#define IDS_PROJNAME 100
#define IDS_MIMICOR1_DESC 101
#define IDR_MIMICOR1 102
