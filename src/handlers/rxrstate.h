// The message handlers of the RXR process.  Each takes the message and
// returns the next state (KZMSTAT_NOSTATE keeps the current one).
#pragma once

#include "host/host.h"

// Device requests.
int16_t KzmgRsdSetup(msgheader *prMsg);
int16_t KzmgHndlSignon(msgheader *prMsg);
int16_t KzmgHndlChangePswd(msgheader *prMsg);
int16_t KzmgHndlLocalSignon(msgheader *prMsg);
int16_t KzmgHndlLogonAsSup(msgheader *prMsg);
int16_t KzmgHndlChangeSP(msgheader *prMsg);
int16_t KzmgHndlChangeUP(msgheader *prMsg);
// File authentication.
int16_t KzmgHndlAuth(msgheader *prMsg);
// Notifications and the authentication service.
int16_t KzmgHndlTimeStmpRecd(msgheader *prMsg);
int16_t KzmgHndlRsdIdRecd(msgheader *prMsg);
int16_t KzmgHndlSessKeyRecd(msgheader *prMsg);
int16_t KzmgHndlAuthenticate(msgheader *prMsg);
int16_t KzmgDiscardMsg(msgheader *prMsg);
