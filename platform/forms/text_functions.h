// The Basic text functions. Positions count from 1 and lengths in UTF-16 units, as the run time's do;
// invalid positions or lengths are error 5.
#pragma once

#include <cstdint>
#include <vector>

#include "forms/string.h"

namespace trellis::forms {

int32_t Len(const String& s);
String Left(const String& s, int32_t length);
String Right(const String& s, int32_t length);
String Mid(const String& s, int32_t start);
String Mid(const String& s, int32_t start, int32_t length);
// Trim, LTrim and RTrim remove blanks (the space character) only.
String Trim(const String& s);
String LTrim(const String& s);
String RTrim(const String& s);
String UCase(const String& s);
String LCase(const String& s);
String Space(int32_t count);
String StringOf(int32_t count, char16_t c);  // Basic's String(count, character)
// InStr: the position of `find` in `s` from `start`, 0 when absent; an empty `find` gives `start`.
int32_t InStr(const String& s, const String& find);
int32_t InStr(int32_t start, const String& s, const String& find);
int32_t InStrRev(const String& s, const String& find);
String Replace(const String& s, const String& find, const String& with);
std::vector<String> Split(const String& s, const String& delimiter = " ");
String Join(const std::vector<String>& parts, const String& delimiter = " ");
// StrComp: -1, 0 or 1; textCompare compares without regard to letter case.
int StrComp(const String& a, const String& b, bool textCompare = false);
// Chr and Asc in the system's single-byte code page (Windows-1252); ChrW and AscW in UTF-16.
String Chr(int32_t code);
String ChrW(int32_t code);
int32_t Asc(const String& s);
int32_t AscW(const String& s);

}  // namespace trellis::forms
