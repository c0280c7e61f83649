// Resource identifiers of Sumvault: string 100 is the project name; the class's script is 101.
#define IDS_PROJNAME 100
#define IDR_ADVCALC 101
