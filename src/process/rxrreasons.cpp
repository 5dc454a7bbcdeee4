// The result codes' meanings and the reasons of failures (rxrreasons.h).
// A test holds the README's table of codes and qvtrxr(7)'s list against
// arRxrCodeMeanings, word for word: change a meaning here, and there.
#include "process/rxrreasons.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "process/rxrcodes.h"

// Turns a result code into words, general or specific, for the status and for other callers. A
// call begins with RxrCallWhyForget, which empties the one shared record. RxrCallWhySubject may
// then name what the call is about, and RxrWhyPut writes the exact cause when one is found, taking
// its wording from the reasons table. When the call ends, RxrCallWhyFor and RxrCallFailed read
// that note and trust it only if it was made for the same code; otherwise the wording falls back
// to the code table and the code counts as a failure.
const rxrcodemeaning arRxrCodeMeanings[] = {
    {1, 9, "1-9",
     "the device answered with a status (1: 1 or any unlisted, 2: 2, 3: 3, 4: 10, 5: 13, 6: 16, 7: 20, 8: 80, "
     "9: 81)"},
    {RXR_RC_LOCAL_ZERO, RXR_RC_LOCAL_X, "10 / 11", "local sign-on or UP change: the device answered \"0\" / \"X\""},
    {RXR_RC_SUP_ZERO, RXR_RC_SUP_X, "12 / 13", "supervisor log-on or SP change: the device answered \"0\" / \"X\""},
    {RXR_RC_FILE, RXR_RC_FILE, "14",
     "RSDAuth: the file cannot be read, is not a regular file, or its text holds an ESC byte; or, after the code "
     "was computed, it cannot be stamped, changed during the transfer, or its name no longer leads to it"},
    {RXR_RC_PORT, RXR_RC_PORT, "15",
     "RSDSetup: not COM1..COM4 (a device is named by QVTRXR_COMn, not by RSDSetup), or the port cannot be opened "
     "(also: a symbolic link of another user on its path, or a tty of another user)"},
    {RXR_RC_SETUP_DATA, RXR_RC_SETUP_DATA, "16", "RSDSetup: the device's set-up data do not begin with \"00\""},
    {RXR_RC_ARGUMENT, RXR_RC_ARGUMENT, "18",
     "an argument is refused: too long or too short, or it holds a character the device's commands cannot carry "
     "(\"}\", \"~\", a NUL byte)"},
    {RXR_RC_NOT_SET_UP, RXR_RC_NOT_SET_UP, "19", "RSDSetup has not succeeded yet"},
    {RXR_RC_NO_KEYS, RXR_RC_NO_KEYS, "20",
     "the time stamp or the session key has not arrived (since the last set-up or reset)"},
    {RXR_RC_NO_REPLY, RXR_RC_NO_REPLY, "21",
     "no valid reply from the device within 10 seconds; or the line is down (the device away); or, right after a "
     "21, no command was written: the call spent its 10 seconds waiting for the answer the last command still "
     "owes; or the call was interrupted (Ctrl-C) while it waited: for the device, for an owed reply, for the "
     "pauses of RSDAuth, or for its turn behind other programs' requests"},
    {RXR_RC_PROCESS_FAILED, RXR_RC_PROCESS_FAILED, "24",
     "the library's process failed and was ended (or none exists): call InitializeRsdRxApi() again; or the call "
     "was made in the child of a fork, whose copy of the library is its parent's: there every call gives 24 at "
     "once"},
};

// Counted here because the header declares the array without a bound, so sizeof works only where
// the rows are visible. A new row is counted without further change.
const size_t cRxrCodeMeanings = sizeof arRxrCodeMeanings / sizeof arRxrCodeMeanings[0];

// Each case at the index of its rxrwhy.  Its details are names and
// numbers: the device's status, a count of bytes, the argument's role and
// bound, a path; never what a password, a key or the device's answer held.
constexpr rxrreason arRxrReasons[RXR_WHY_COUNT] = {
    {RXR_WHY_NONE, 0, 0, 0, nullptr, ""},
    {RXR_WHY_STATUS, 1, 9, 1, nullptr, "the device answered status %03ld"},
    {RXR_WHY_STATUS_UNLISTED, 1, 1, 1, nullptr, "the device answered status %03ld, which this system does not list"},
    {RXR_WHY_KIND_UNKNOWN, 1, 1, 1, nullptr,
     "the reply was read for a command this system does not know"},
    {RXR_WHY_LOCAL_ZERO, RXR_RC_LOCAL_ZERO, RXR_RC_LOCAL_ZERO, 1, nullptr,
     "the device answered \"0\" to the local sign-on or UP change"},
    {RXR_WHY_LOCAL_X, RXR_RC_LOCAL_X, RXR_RC_LOCAL_X, 1, nullptr,
     "the device answered \"X\" to the local sign-on or UP change"},
    {RXR_WHY_SUP_ZERO, RXR_RC_SUP_ZERO, RXR_RC_SUP_ZERO, 1, nullptr,
     "the device answered \"0\" to the supervisor log-on or SP change"},
    {RXR_WHY_SUP_X, RXR_RC_SUP_X, RXR_RC_SUP_X, 1, nullptr,
     "the device answered \"X\" to the supervisor log-on or SP change"},
    {RXR_WHY_FILE, RXR_RC_FILE, RXR_RC_FILE, 1, "\"%s\": %s", "%s"},
    {RXR_WHY_PORT_NAME, RXR_RC_PORT, RXR_RC_PORT, 1, "\"%s\" %s",
     "is not a port name%s: RSDSetup takes COM1 to COM4, each the device that QVTRXR_COMn names "
     "(QVTRXR_COM1=%s, then RSDSetup('COM1'))"},
    {RXR_WHY_PORT_OPEN, RXR_RC_PORT, RXR_RC_PORT, 1, nullptr, "%s"},
    {RXR_WHY_SETUP_DATA, RXR_RC_SETUP_DATA, RXR_RC_SETUP_DATA, 1, nullptr,
     "the device's set-up data do not begin with \"00\""},
    {RXR_WHY_TOO_LONG, RXR_RC_ARGUMENT, RXR_RC_ARGUMENT, 1, nullptr, "the %s is longer than %d characters"},
    {RXR_WHY_TOO_SHORT, RXR_RC_ARGUMENT, RXR_RC_ARGUMENT, 1, nullptr, "the %s is shorter than %d characters"},
    {RXR_WHY_FORBIDDEN, RXR_RC_ARGUMENT, RXR_RC_ARGUMENT, 1, nullptr,
     "the %s holds %s, which the device's commands cannot carry"},
    {RXR_WHY_NOT_SET_UP, RXR_RC_NOT_SET_UP, RXR_RC_NOT_SET_UP, 1, nullptr,
     "RSDSetup has not succeeded yet: no line is open to the device"},
    {RXR_WHY_NO_KEYS, RXR_RC_NO_KEYS, RXR_RC_NO_KEYS, 1, nullptr,
     "%s since the last set-up or reset (other programs send them: kzmsend timestamp, kzmsend sesskey)"},
    {RXR_WHY_SILENT, RXR_RC_NO_REPLY, RXR_RC_NO_REPLY, 1, nullptr, "no answer from the device within 10 seconds"},
    {RXR_WHY_INCOMPLETE, RXR_RC_NO_REPLY, RXR_RC_NO_REPLY, 1, nullptr,
     "no whole answer from the device within 10 seconds: %u bytes came, without the CR that ends one"},
    {RXR_WHY_LATE, RXR_RC_NO_REPLY, RXR_RC_NO_REPLY, 1, nullptr,
     "the device's answer came only as its 10 seconds ran out"},
    {RXR_WHY_NOT_A_REPLY, RXR_RC_NO_REPLY, RXR_RC_NO_REPLY, 1, nullptr,
     "the device's answer is not a valid reply: %s"},
    {RXR_WHY_LINE_DOWN, RXR_RC_NO_REPLY, RXR_RC_NO_REPLY, 1, nullptr, "the line is down: %s"},
    {RXR_WHY_HUNG_UP, RXR_RC_NO_REPLY, RXR_RC_NO_REPLY, 1, nullptr, "the line hung up during the exchange"},
    {RXR_WHY_NOT_WRITTEN, RXR_RC_NO_REPLY, RXR_RC_NO_REPLY, 1, nullptr,
     "the request could not be written to the device"},
    {RXR_WHY_OWED, RXR_RC_NO_REPLY, RXR_RC_NO_REPLY, 1, nullptr,
     "the device has not answered the command before this one: the request was not written"},
    {RXR_WHY_INTERRUPTED, RXR_RC_NO_REPLY, RXR_RC_NO_REPLY, 1, nullptr,
     "interrupted (Ctrl-C, or the procedure is ending): the exchange was cut short"},
    {RXR_WHY_NO_PROCESS, RXR_RC_PROCESS_FAILED, RXR_RC_PROCESS_FAILED, 1, nullptr,
     "no RXR process (none made yet, or it ended): InitializeRsdRxApi makes one"},
    {RXR_WHY_PROCESS_FAILED, RXR_RC_PROCESS_FAILED, RXR_RC_PROCESS_FAILED, 1, nullptr,
     "the process failed and was ended: InitializeRsdRxApi makes a new one"},
    {RXR_WHY_INIT_EXISTS, -1, -1, 0, nullptr, "a process exists already: nothing was made or registered"},
    {RXR_WHY_INIT_FAILED, -1, -1, 1, nullptr, "the process cannot be made"},
    {RXR_WHY_REGISTRATION, INT32_MIN, INT32_MAX, 1, nullptr, "the interpreter refused to register %s (code %ld)"},
};

namespace {

// Runs at compile time, which is why the table is constexpr. A row left out in the middle shifts
// the later ones off their index; one left out at the end leaves a zeroed entry, whose eWhy of 0
// does not match its index. A null format is refused too, since RxrWhyPut hands it straight to
// vsnprintf.
constexpr bool RxrReasonsInOrder()
{
    for (size_t i = 0; i < RXR_WHY_COUNT; ++i)
        if (arRxrReasons[i].eWhy != i || arRxrReasons[i].pszFormat == nullptr)
            return false;
    return true;
}
// RxrWhyPut and RxrCallFailed index the table directly by eWhy without searching, so a new rxrwhy
// needs its row at the same position.
static_assert(RxrReasonsInOrder(), "each case stands at the index of its rxrwhy, with its words");

// The subject is shown as it was given, cut: a path can be long.
enum : size_t { RXR_SUBJECT_MAX = 80 };

// The subject is kept beside the note, not in it, because it is known before any failure is, and
// only the cases with a pszSubject show it. The 4 extra bytes hold "..." and the NUL.
struct rxrcallwhy {
    rxrwhynote rNote;                         // the reason noted last
    char       szSubject[RXR_SUBJECT_MAX + 4]; // what the call is about; "..." behind a cut one
};

// It holds one call at a time: a later reason replaces the earlier one, and pointers handed out
// below point into it.
rxrcallwhy rCallWhy = {{RXR_WHY_NONE, 0, ""}, ""};

} // namespace

// The ranges are inclusive and the first match wins: 5 falls in the row 1 to 9. The answer is
// never null, so it can be copied or printed unchecked.
const char *RxrCodeMeaning(int32_t lCode)
{
    for (size_t i = 0; i < cRxrCodeMeanings; ++i)
        if (lCode >= arRxrCodeMeanings[i].lFirst && lCode <= arRxrCodeMeanings[i].lLast)
            return arRxrCodeMeanings[i].pszMeaning;
    return "";
}

// Works in two steps: the details are formatted into acWords, then the subject, if the case has
// one, is put in front. For RXR_WHY_FILE with subject a.txt and detail "not a regular file", the
// note reads "a.txt": not a regular file. The subject is taken from the shared record even when
// prNote is some other note.
void RxrWhyPut(rxrwhynote *prNote, int32_t lCode, uint8_t eWhy, ...)
{
    // An eWhy outside the table becomes RXR_WHY_NONE, whose empty format ignores the arguments;
    // readers then show the code's general meaning.
    const rxrreason &rCase = arRxrReasons[eWhy < RXR_WHY_COUNT ? eWhy : uint8_t{RXR_WHY_NONE}];
    char    acWords[RXR_WHY_MAX];
    va_list vaArgs;
    va_start(vaArgs, eWhy);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The format comes from the table, so the compiler cannot check the arguments: the caller must
    // match them exactly, a long for %03ld (16 is shown as 016), an unsigned for %u. Longer words
    // are cut to 399 characters and still terminated.
    std::vsnprintf(acWords, sizeof acWords, rCase.pszFormat, vaArgs);
    va_end(vaArgs);
    // The finished words go in as a %s argument, so a percent sign in a path is not read as a
    // conversion.
    if (rCase.pszSubject != nullptr)
        std::snprintf(prNote->szText, sizeof prNote->szText, rCase.pszSubject, rCallWhy.szSubject, acWords);
    else
        std::snprintf(prNote->szText, sizeof prNote->szText, "%s", acWords);
#pragma GCC diagnostic pop
    // Taken from the row, not the parameter, so the stored value is a valid index when
    // RxrCallFailed looks it up.
    prNote->eWhy  = rCase.eWhy;
    prNote->lCode = lCode;
}

// The pointer lets a caller note a reason with RxrWhyPut; the next put or forget changes what it
// points to.
rxrwhynote *RxrCallWhy() { return &rCallWhy.rNote; }

// Must come before RxrCallWhySubject, which it would otherwise undo. Without it, a reason noted
// for 21 in one call would be shown for an unexplained 21 in the next.
void RxrCallWhyForget()
{
    rCallWhy.rNote.eWhy      = RXR_WHY_NONE;
    rCallWhy.rNote.lCode     = 0;
    rCallWhy.rNote.szText[0] = '\0';
    rCallWhy.szSubject[0]    = '\0';
}

void RxrCallWhySubject(const char *pcText, size_t cch)
{
    // The text need not be NUL-terminated: at most cch bytes are read.
    size_t cb = strnlen(pcText, cch);
    bool   fCut = cb > RXR_SUBJECT_MAX;
    if (fCut)
        cb = RXR_SUBJECT_MAX;
    std::memcpy(rCallWhy.szSubject, pcText, cb);
    // Also supplies the NUL that memcpy leaves out. A text of 100 bytes keeps 80 and gains "...",
    // filling all 84 bytes; one of exactly 80 is kept whole.
    std::strcpy(rCallWhy.szSubject + cb, fCut ? "..." : "");
}

const char *RxrCallWhyFor(int32_t lCode)
{
    const rxrwhynote &rNote = rCallWhy.rNote;
    // The code must match, because a reason noted along the way may belong to a different result
    // than the one the call finally gives.
    if (rNote.eWhy != RXR_WHY_NONE && rNote.lCode == lCode && rNote.szText[0] != '\0')
        return rNote.szText;
    return RxrCodeMeaning(lCode);
}

// A failure is assumed unless a matching note says otherwise: -1 with RXR_WHY_INIT_EXISTS is none,
// while -1 with RXR_WHY_INIT_FAILED, or with nothing noted, is one. RxrStatusCallEnds relies on
// this to leave the last failure untouched.
bool RxrCallFailed(int32_t lCode)
{
    if (lCode == RXR_RC_OK || lCode == RXR_RC_TEXT)
        return false;
    const rxrwhynote &rNote = rCallWhy.rNote;
    // RXR_WHY_NONE is excluded first because its row also has fFailure 0, which would turn every
    // code without a note into a success.
    return !(rNote.eWhy != RXR_WHY_NONE && rNote.lCode == lCode && arRxrReasons[rNote.eWhy].fFailure == 0);
}
