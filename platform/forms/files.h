// The run time's file statements: Open ... As #n, Close, Put/Get of variant records in binary files,
// Print # and Line Input # in text files, FreeFile, LOF, EOF, FileLen and Kill.
//
// File numbers belong to the process (1 to 511). Paths are the programs' own (backslashes, a drive
// letter; see toLinuxPath) and name files without regard to letter case, as the programs expect: an
// existing file or directory whose name differs only in case is the one opened.
#pragma once

#include <cstdint>
#include <string>

#include "forms/string.h"
#include "forms/variant.h"

namespace trellis::forms {

enum class OpenMode {
    Input,   // text, read; error 53 when the file is missing
    Output,  // text, written from empty
    Append,  // text, written at the end
    Binary,  // bytes, read and written at a position; created empty when missing
};

// Open path For mode As #fileNumber. Errors: 52 (number outside 1 to 511), 55 (number already open),
// 53 (Input: no such file), 76 (no such directory), 75 (the file cannot be opened so).
void Open(const String& path, OpenMode mode, int32_t fileNumber);
// Close #fileNumber (error 52 when it is not open); Close with no number closes every file.
void Close(int32_t fileNumber);
void Close();
// The lowest file number not open (error 67 when all are).
int32_t FreeFile();

// Put #n, [position], value: writes the value's record (its type, then its data) at the 1-based byte
// position, or at the current position. Binary files only (error 54 otherwise); an object is error 13.
void Put(int32_t fileNumber, const Variant& value);
void Put(int32_t fileNumber, int64_t position, const Variant& value);
// Get #n, [position], value: reads one record written by Put. At the end of the file the value is
// Empty; a record cut short is error 62, a record that no Put writes is error 13.
void Get(int32_t fileNumber, Variant& value);
void Get(int32_t fileNumber, int64_t position, Variant& value);

// Print #n, text: writes the text and a line break (carriage return, line feed). Output/Append only.
void PrintLine(int32_t fileNumber, const String& text);
// Line Input #n: the next line without its line break (error 62 at the end). Input only.
String LineInput(int32_t fileNumber);
// EOF(n): true at the end of the file. LOF(n): its length in bytes.
bool Eof(int32_t fileNumber);
int64_t LOF(int32_t fileNumber);

// FileLen(path): the length of a file that need not be open (error 53 when missing).
int64_t FileLen(const String& path);
// Kill path: deletes the file (error 53 when missing, 75 when it cannot be deleted).
void Kill(const String& path);

// The path as Linux names it, with each existing part's letter case taken from the file system.
std::string resolveFilePath(const String& path);

}  // namespace trellis::forms
