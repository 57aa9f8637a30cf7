// Small text helpers the engine, the service and the console share: ASCII letter case, search and
// replace, lines split and joined.
#pragma once

#include <string>
#include <vector>

// The text of a C string; a null pointer gives an empty text.
std::string Str(const char* text);

// A-Z to a-z (and back); every other byte, UTF-8 sequences included, unchanged.
char LowerAscii(char c);
std::string LowerAscii(std::string text);
std::string UpperAscii(std::string text);

// A-Z and a-z; 0-9; either. Whatever the process's locale, no other byte is one: a byte of a UTF-8
// sequence never is.
bool IsAsciiLetter(char c);
bool IsAsciiDigit(char c);
bool IsAsciiAlnum(char c);

// True when part occurs in text (an empty part always does).
bool Contains(const std::string& text, const std::string& part);

// Every occurrence of from replaced by to, left to right, without overlaps; the inserted text is not
// searched again. With ignoreCase, A-Z match a-z. An empty from changes nothing.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to,
                       bool ignoreCase = false);

// The text without its control characters (bytes below 32, and DEL); UTF-8 sequences stay whole.
std::string WithoutControls(std::string text);

// Lines split at CR LF, CR or LF; a break at the very end adds no empty line.
std::vector<std::string> SplitLines(const std::string& text);

// The items with the separator between them.
std::string Joined(const std::vector<std::string>& items, const std::string& separator);
// The lines joined by CR LF, none after the last.
std::string JoinCrLf(const std::vector<std::string>& lines);
