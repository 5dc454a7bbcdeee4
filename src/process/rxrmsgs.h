// Message types and message records of the RXR process.  What other
// programs send and receive (types 2000 to 2004, their fields) is their
// contract with the process, in rxrcontract.h; the rest is the library's
// own.
//
// A record is the kernel's header followed by its payload; the records are
// packed so that each payload has exactly its size on the wire.
#pragma once

#include <cstdio>

#include <rxrcontract.h>

#include "host/host.h"

enum : uint32_t {
    RXR_RSD_SETUP     = 2200, // "RSDSetup"
    RXR_CHANGE_PSWD   = 2201, // "RSDChangePswd"
    RXR_LOCAL_SIGNON  = 2202, // "RSDLocalSignon"
    RXR_SIGNON        = 2203, // "RSDSignon"
    RXR_AUTH          = 2204, // "RSDAuth"
    RXR_LOGON_AS_SUP  = 2205, // "RSDLogonAsSup"
    RXR_CHANGE_SP     = 2206, // "RSDChangeSP"
    RXR_CHANGE_UP     = 2207, // "RSDChangeUP"
};

#pragma pack(push, 1)

struct rsdtimestamprecd {
    msgheader rMsgHeader;
    char      acTimeStamp[RXR_TIMESTAMP_SIZE]; // time stamp text
};

struct rsdidrecd {
    msgheader rMsgHeader;
    char      acRsdId[RXR_RSDID_SIZE]; // RSD identifier text
};

struct rsdsesskeyrecd {
    msgheader rMsgHeader;
    char      acSessKey[RXR_SESSKEY_SIZE]; // session key text
};

struct rsdauthenticate {
    msgheader rMsgHeader;
    uint16_t  usBuffLen;    // bytes to send
    char      acRsdBuff[1]; // the first of usBuffLen bytes
};

struct rsdrspauth {
    msgheader rMsgHeader;
    char      acRsdMac[RXR_MAC_SIZE]; // authentication code and its NUL
};

struct rxrrsdsetup {
    msgheader rMsgHeader;
    char      acCommPort[5]; // "COM" and the port number
};

struct rxrchangepswd {
    msgheader rMsgHeader;
    char      acPassword[17]; // left-aligned, blank-filled to 16, NUL
};

struct rxrsignon {
    msgheader rMsgHeader;
    char      acPassword[17]; // left-aligned, blank-filled to 16, NUL
};

struct rxrlocalsignon {
    msgheader rMsgHeader;
    char      acPassword[9]; // at most 8 characters and the NUL
};

struct rxrlogonassup {
    msgheader rMsgHeader;
    char      acPassword[9];
};

struct rxrchangesp {
    msgheader rMsgHeader;
    char      acPassword[9];
};

struct rxrchangeup {
    msgheader rMsgHeader;
    char      acPassword[9];
};

struct rxrauth {
    msgheader rMsgHeader;
    FILE     *fp; // the file to authenticate, open for reading
};

#pragma pack(pop)

template <typename R> constexpr uint32_t RxrPayloadSize() { return sizeof(R) - sizeof(msgheader); }

static_assert(RxrPayloadSize<rsdtimestamprecd>() == 14);
static_assert(RxrPayloadSize<rsdidrecd>() == 7);
static_assert(RxrPayloadSize<rsdsesskeyrecd>() == 7);
static_assert(RxrPayloadSize<rsdauthenticate>() == 3); // 2 + the one declared byte
static_assert(RxrPayloadSize<rsdrspauth>() == 17);
static_assert(RxrPayloadSize<rxrrsdsetup>() == 5);
static_assert(RxrPayloadSize<rxrchangepswd>() == 17);
static_assert(RxrPayloadSize<rxrsignon>() == 17);
static_assert(RxrPayloadSize<rxrlocalsignon>() == 9);
static_assert(RxrPayloadSize<rxrlogonassup>() == 9);
static_assert(RxrPayloadSize<rxrchangesp>() == 9);
static_assert(RxrPayloadSize<rxrchangeup>() == 9);
static_assert(RxrPayloadSize<rxrauth>() == sizeof(FILE *));

static_assert(sizeof(rsdauthenticate::usBuffLen) == RXR_AUTH_FIXED);

// The authentication request's fixed part: usBuffLen.
enum : uint32_t { RSD_AUTHENTICATE_FIXED = RXR_AUTH_FIXED };

// The stream of the RXR_AUTH request in flight, until its handler takes it
// over (and clears this).  A stream still named here when the main routine
// returns was never handed over.
extern FILE *gfpAuthPending;
