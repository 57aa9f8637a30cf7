// Mail addresses as the settings and the mails give them: lists, bare addresses, and whether mail can go
// to them.
#pragma once

#include <string>
#include <vector>

// Addresses of a comma-separated list, trimmed, empty ones left out.
std::vector<std::string> SplitAddresses(const std::string& text);
// The bare address of "Name <address>" (or the text itself).
std::string BareAddress(const std::string& address);
// Why mail cannot go to the address (a bare address, or "Name <address>"): empty when it can. A bare
// address has a local part, "@" and a domain, and no blank, control character or bracket.
std::string AddressFault(const std::string& address);
// The same for a comma-separated list of addresses: it must name at least one, and each must take mail.
std::string RecipientsFault(const std::string& list);
