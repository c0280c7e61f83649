// Resource identifiers of Ambiscope (string 100 the project, 101 the class; script 102).
#define IDS_PROJNAME 100
#define IDS_AMBISCOPE_DESC 101
#define IDR_AMBISCOPE 102
