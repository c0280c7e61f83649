// Everything a dialog program or automation component of the run time uses, in one include.
#pragma once

#include "forms/app.h"
#include "forms/clock.h"
#include "forms/conversions.h"
#include "forms/desktop.h"
#include "forms/errors.h"
#include "forms/files.h"
#include "forms/form.h"
#include "forms/objects.h"
#include "forms/runtime.h"
#include "forms/string.h"
#include "forms/text_functions.h"
#include "forms/variant.h"
