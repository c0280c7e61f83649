// Resource identifiers of the alarm.
#define IDS_PROJNAME 100
#define IDR_ALARM 101
