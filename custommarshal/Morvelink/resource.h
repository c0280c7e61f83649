// Resource numbers of Morvelink.
#pragma once

#define IDS_PROJNAME 100
#define IDS_PROXYCLS_DESC 101
#define IDR_PROXYCLS 102
