// Resource numbers of Morvane.
#pragma once

#define IDS_PROJNAME 100
#define IDR_Morvane 100
#define IDS_CUSTOMMARSH_DESC 101
#define IDR_CUSTOMMARSH 102
