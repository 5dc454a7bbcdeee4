// The RSD protocol's vocabulary, shared by the layers that speak it: the
// command templates the handlers format with wsprintf, the frame byte, and
// the block size of a file authentication.
#pragma once

#include <rxrcontract.h>

#define RSD_ESC "\x1b"

// The byte that opens and closes every frame; the protocol has no escape
// for it, so it can stand nowhere else.
enum : char { RSD_ESC_BYTE = 0x1b };

inline constexpr char szRsdSetup[]       = RSD_ESC "~~X}";
inline constexpr char szRsdSignon[]      = RSD_ESC "~~1}~G0%12s}~G3%6s}~{%-16s}" RSD_ESC "~~}";
inline constexpr char szRsdLocalSignon[] = RSD_ESC "~~Q}~{%8s}";
inline constexpr char szRsdLogonAsSup[]  = RSD_ESC "~~P}~{%8s}";
inline constexpr char szRsdChangeSP[]    = RSD_ESC "~~N}~{%8s}";
inline constexpr char szRsdChangeUP[]    = RSD_ESC "~~O}~{%8s}";
// The A command is also what other programs send through the process: its
// layout is their contract with it.
inline constexpr char szRsdAuthHeader[]  = RXR_AUTH_HEAD_FORMAT;
inline constexpr char szRsdAuthTrailer[] = RXR_AUTH_TRAILER;
// How an A command opens, and how every command that carries a time stamp
// closes.
inline constexpr char szRsdAuthOpening[] = RXR_AUTH_OPENING;
inline constexpr char szRsdClosing[]     = RXR_AUTH_CLOSING;

enum : unsigned { RSD_CMD_BUFF_SIZE = 80, RSD_AUTH_BLOCK_SIZE = 512 };
