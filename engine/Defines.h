// Shared types of the engine.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>

// Status of an invoice and of an invoice image, stored as its name text.
enum class TPictureStatus {
    psUnkown,
    psNew,
    psReceived,
    psGodkand,
    psAttest,
    psReady,
    psUpdated,
    psMakulerad,
    psVilande,
    psImporterad
};

inline constexpr std::array<std::string_view, 10> kPictureStatusNames = {
    "psUnkown", "psNew", "psReceived", "psGodkand", "psAttest",
    "psReady",  "psUpdated", "psMakulerad", "psVilande", "psImporterad"};

inline std::string PictureStatusName(TPictureStatus s) {
    return std::string(kPictureStatusNames[static_cast<size_t>(s)]);
}
// The status whose name is given; psUnkown for a name that is none of them.
inline TPictureStatus PictureStatusFromName(std::string_view name) {
    for (size_t i = 0; i < kPictureStatusNames.size(); ++i)
        if (kPictureStatusNames[i] == name)
            return static_cast<TPictureStatus>(i);
    return TPictureStatus::psUnkown;
}

// Stop check: the handler sets isTerminated when the owner asks the work to stop.
using TTerminatedEvent = std::function<void(void* sender, bool& isTerminated)>;

// Per-company record kept by the data module, keyed by the company GUID text.
struct TCompanySetting {
    bool CloudEnabled = false;
};

// Log channels.
inline constexpr const char* MsgCatProgress = "{6F922C90-F3BB-4057-9046-87879A929AB8}";
inline constexpr const char* MsgCatDatabase = "{F3C48660-A251-4997-A37C-8BE9267D9559}";
inline constexpr const char* MsgCatError = "{71B72BC1-E0ED-459E-B374-7D382F9C786C}";
inline constexpr const char* MsgCatProtocol = "{902A2E63-EA20-49E5-B627-92668E8E013C}";

// Port of the log console.
inline constexpr int LogConsolePort = 65192;

// Approval codes (table attest, column TYP); a request is its outcome plus 1000.
enum AttestTyp { atGodkand = 1, atAttest = 2, atGodkandBegard = 1001, atAttestBegard = 1002 };
// Mail-log codes (table epost, column TYP).
enum EpostTyp { etSent = 0, etGodkand = 1, etAttest = 2, etReminderSent = 3, etReminderQueued = 4 };
