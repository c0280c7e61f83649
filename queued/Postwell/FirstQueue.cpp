/*
 * Turns the number it is given into text and shows it in a message box.
 */
#include "FirstQueue.h"

#include "forms/forms.h"

using namespace trellis::forms;

void FirstQueue::DisplayNumber_(int16_t Number) { MsgBox(CStr(Variant(Number))); }
