// Conversions between UTF-8 (the engine's text) and the single-byte code pages the system speaks:
// Windows-1252 (the "ANSI code page": database texts, log channel, cipher text conversion) and ISO-8859-1
// (XML documents).
#pragma once

#include <string>

// UTF-8 to Windows-1252. A character the code page lacks becomes '?', as the platform's conversion does.
// Invalid UTF-8 bytes are taken as Windows-1252 bytes already.
std::string Utf8ToAnsi(const std::string& utf8);
// Windows-1252 to UTF-8 (the five unassigned bytes map to the C1 controls of the same value).
std::string AnsiToUtf8(const std::string& ansi);
// The Windows-1252 byte of a character, or -1 when the code page lacks it. The C1 controls at the five
// unassigned bytes (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to those bytes, so text read with AnsiToUtf8 goes
// back unchanged.
int AnsiByte(unsigned long cp);
// The character of a Windows-1252 byte (an unassigned byte gives the C1 control of its value).
unsigned long AnsiChar(unsigned char b);
// UTF-8 to Windows-1252 without replacement. Returns false (and leaves out untouched) when a character has
// no Windows-1252 form or the input is not valid UTF-8; badChar then holds the first offending character
// (an invalid byte as "\xNN").
bool TryUtf8ToAnsi(const std::string& utf8, std::string& out, std::string* badChar = nullptr);
// Why TryUtf8ToAnsi refused a text (badChar as it reported it), for a message that names the text's field.
std::string AnsiRefusal(const std::string& utf8, const std::string& badChar);

// UTF-8 to ISO-8859-1. Returns false (and leaves out untouched) when a character has no Latin-1 form
// or the input is not valid UTF-8; badChar then holds the first offending character.
bool TryUtf8ToLatin1(const std::string& utf8, std::string& out, std::string* badChar = nullptr);
std::string Latin1ToUtf8(const std::string& latin1);

// True when the bytes are valid UTF-8 (NUL bytes included).
bool IsUtf8(const std::string& bytes);
// Text of an unknown code page: the bytes as they are when they are valid UTF-8, else read as Windows-1252.
std::string Utf8OrAnsiToUtf8(const std::string& bytes);

// Decode one UTF-8 sequence at pos; returns the code point and advances pos, or -1 on an invalid sequence.
long DecodeUtf8(const std::string& s, size_t& pos);
void AppendUtf8(std::string& out, unsigned long cp);

// Upper and lower case of a UTF-8 text for the Latin-1 range (A-Z, and À-Þ except ×), other characters kept.
std::string UpperLatin(const std::string& utf8);
std::string LowerLatin(const std::string& utf8);
// Equal without regard to case, Swedish letters included.
bool SameTextLatin(const std::string& a, const std::string& b);
