// The connection tests of the e-mail settings dialog: the incoming server (POP3 or IMAP4) and the SMTP
// server, with the values of the dialog's record (saved or not), their traffic in the protocol log
// with every password masked. A test saves nothing and changes nothing in the record.
#pragma once

#include "EMailSettingsData.h"

#include <string>
#include <vector>

class TTestLogForm;

// The incoming test can run: server, user and password are given.
bool IncomingTestEnabled(const TEMailSettingsRecord& r);
// The SMTP test can run: sender address and server are given, and user and password too when the
// server requires authentication.
bool SmtpTestEnabled(const TEMailSettingsRecord& r);

// Connects to the incoming server and logs in; appends to the log. Reports success through
// DialogPrompts(); a failure raises after the connection is closed.
void RunIncomingTest(const TEMailSettingsRecord& r, TTestLogForm& log);
// Clears the log, connects to the SMTP server, asks for an address and, when one is given, sends a
// test message to it (several addresses separated by commas). A failure raises after the clean-up.
void RunSmtpTest(const TEMailSettingsRecord& r, TTestLogForm& log);

// The test message (CR LF line ends).
std::string ComposeTestMessage(const std::string& from, const std::vector<std::string>& recipients,
                               const std::string& smtpHost);
