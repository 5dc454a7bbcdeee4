// The door: what another program may send is checked where it comes in,
// before it is queued, with the rules the handlers apply again.  The
// checks read nothing but the payload: the kernel may run them on the
// bus's own thread while the process runs.
#include "process/rxrdoor.h"

#include <rxrcontract.h>

namespace {

const char *RxrCheckTimeStamp(const void *pvPayload, uint32_t ulLength)
{
    return RxrValuePayloadRefusal(pvPayload, ulLength, RXR_TIMESTAMP_SIZE);
}

const char *RxrCheckRsdId(const void *pvPayload, uint32_t ulLength)
{
    return RxrValuePayloadRefusal(pvPayload, ulLength, RXR_RSDID_SIZE);
}

const char *RxrCheckSessKey(const void *pvPayload, uint32_t ulLength)
{
    return RxrValuePayloadRefusal(pvPayload, ulLength, RXR_SESSKEY_SIZE);
}

const char *RxrCheckAuthenticate(const void *pvPayload, uint32_t ulLength)
{
    return RxrAuthPayloadRefusal(pvPayload, ulLength);
}

struct doorentry {
    uint32_t    ulType;
    KzmBusCheck pfnCheck;
};

const doorentry arDoor[] = {
    {RSD_TIMESTMP_RECD, RxrCheckTimeStamp},
    {RSD_ID_RECD, RxrCheckRsdId},
    {RSD_SESSKEY_RECD, RxrCheckSessKey},
    {RSD_AUTHENTICATE, RxrCheckAuthenticate},
};

} // namespace

void RxrOpenDoor(procnode *P)
{
    for (const doorentry &rEntry : arDoor)
        KzmAcceptFromBus(P, rEntry.ulType, rEntry.pfnCheck);
}

bool RxrTakesFromBus(uint32_t ulType)
{
    for (const doorentry &rEntry : arDoor)
        if (rEntry.ulType == ulType)
            return true;
    return false;
}
