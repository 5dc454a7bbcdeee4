// Why a call failed, in words a user can act on.  Two tables, in one
// place: the result codes with their meanings (what the README's table of
// codes and qvtrxr(7) show, word for word), and the reasons, one case of a
// code each, with the details it names (the device's status, the file, the
// argument, the path and why it cannot be opened).  The status, the trace
// and the journal give a call's reason from here, and so do the answers to
// other programs' requests that get no code.  Never a secret: no password,
// key, time stamp, answer of the device or file content is ever a detail.
#pragma once

#include <cstddef>
#include <cstdint>

// The cases; arRxrReasons gives each its codes and its words.
enum rxrwhy : uint8_t {
    RXR_WHY_NONE,           // nothing noted
    RXR_WHY_STATUS,         // 1-9: the device's status, named
    RXR_WHY_STATUS_UNLISTED, // 1: a status the reader does not list
    RXR_WHY_KIND_UNKNOWN,   // 1: a reply kind the reader does not know
    RXR_WHY_LOCAL_ZERO,     // 10
    RXR_WHY_LOCAL_X,        // 11
    RXR_WHY_SUP_ZERO,       // 12
    RXR_WHY_SUP_X,          // 13
    RXR_WHY_FILE,           // 14: the file (the call's subject) and the cause
    RXR_WHY_PORT_NAME,      // 15: the argument (the subject) is no port name
    RXR_WHY_PORT_OPEN,      // 15: the port, its path, and why it cannot be opened
    RXR_WHY_SETUP_DATA,     // 16
    RXR_WHY_TOO_LONG,       // 18: which argument, and its bound
    RXR_WHY_TOO_SHORT,      // 18
    RXR_WHY_FORBIDDEN,      // 18: which argument, and the character
    RXR_WHY_NOT_SET_UP,     // 19
    RXR_WHY_NO_KEYS,        // 20: which of the two is missing
    RXR_WHY_SILENT,         // 21: nothing came within the reply limit
    RXR_WHY_INCOMPLETE,     // 21: bytes came, but no CR
    RXR_WHY_LATE,           // 21: the CR came only as the limit passed
    RXR_WHY_NOT_A_REPLY,    // 21: a CR came, behind no reply frame; why not
    RXR_WHY_LINE_DOWN,      // 21: the line is down, and why it cannot be opened
    RXR_WHY_HUNG_UP,        // 21: the line hung up during the exchange
    RXR_WHY_NOT_WRITTEN,    // 21: the line took not all of the command
    RXR_WHY_OWED,           // 21: the reply owed did not come; nothing written
    RXR_WHY_INTERRUPTED,    // 21
    RXR_WHY_NO_PROCESS,     // 24: none exists
    RXR_WHY_PROCESS_FAILED, // 24: it failed and was ended
    RXR_WHY_INIT_EXISTS,    // InitializeRsdRxApi's -1 when a process exists: no failure
    RXR_WHY_INIT_FAILED,    // its -1 when none can be made
    RXR_WHY_REGISTRATION,   // its code from the interpreter
    RXR_WHY_COUNT
};

// The longest reason: a path, a link on its way, whose it is, what to do.
enum : size_t { RXR_WHY_MAX = 400 };

// One case: the codes it gives, whether they are a failure, its words.
struct rxrreason {
    uint8_t     eWhy;      // rxrwhy
    int32_t     lFirst;    // the codes it may give, lFirst to lLast
    int32_t     lLast;
    uint8_t     fFailure;  // 0: the code it gives is no failure
    const char *pszSubject; // with the call's subject: "\"%s\"" and the words (%s); null: the words alone
    const char *pszFormat; // the words, a printf format of the details
};
extern const rxrreason arRxrReasons[RXR_WHY_COUNT];

// A code, or a group of codes, with its meaning.
struct rxrcodemeaning {
    int32_t     lFirst;     // the codes lFirst to lLast
    int32_t     lLast;
    const char *pszCodes;   // as the tables write them: "1-9", "10 / 11", "14"
    const char *pszMeaning; // the meaning, as the tables write it
};
extern const rxrcodemeaning arRxrCodeMeanings[];
extern const size_t         cRxrCodeMeanings;

// The meaning of lCode; "" for a code the table does not know.
const char *RxrCodeMeaning(int32_t lCode);

// A reason as it was given: its case, the code it gave, its words.
struct rxrwhynote {
    uint8_t eWhy;                // rxrwhy; RXR_WHY_NONE: nothing noted
    int32_t lCode;               // the code it gave
    char    szText[RXR_WHY_MAX]; // the reason, NUL-terminated
};

// Puts the reason of case eWhy, with the code lCode, into *prNote: its
// words, each conversion of the case's format filled from the arguments
// that follow (their types are the format's).  A case with a subject puts
// the call's subject in front (RxrCallWhySubject).
void RxrWhyPut(rxrwhynote *prNote, int32_t lCode, uint8_t eWhy, ...);

// The reason of the REXX call in progress.
rxrwhynote *RxrCallWhy();
// A call begins: nothing is noted, and it has no subject.
void RxrCallWhyForget();
// What the call's reasons name it by: RSDSetup's argument, RSDAuth's file
// (cch bytes at pcText, up to a NUL; a long one is cut).
void RxrCallWhySubject(const char *pcText, size_t cch);
// The reason a call that gave lCode shows: the one noted for that code in
// this call, else the code's meaning.
const char *RxrCallWhyFor(int32_t lCode);
// Whether lCode is a failure of the call: any code but 0 and 9999, unless
// the case noted for it gives it as none (InitializeRsdRxApi's -1 when a
// process exists already).
bool RxrCallFailed(int32_t lCode);
