// The state table of the RXR process: which handler serves which message
// in which state.  A type a state does not list ends the process.
#include "process/rxrstates.h"

#include "handlers/rxrstate.h"
#include "process/rxrmsgs.h"

namespace {

const RXRStatesInputType arInitInputs[] = {
    {RXR_RSD_SETUP, KzmgRsdSetup},
    {RSD_SESSKEY_RECD, KzmgHndlSessKeyRecd},
    {RSD_TIMESTMP_RECD, KzmgHndlTimeStmpRecd},
    {RSD_ID_RECD, KzmgHndlRsdIdRecd},
    {RSD_AUTHENTICATE, KzmgHndlAuthenticate},
};

const RXRStatesInputType arIdleInputs[] = {
    {RXR_RSD_SETUP, KzmgDiscardMsg},
    {RXR_CHANGE_PSWD, KzmgHndlChangePswd},
    {RXR_LOCAL_SIGNON, KzmgHndlLocalSignon},
    {RXR_SIGNON, KzmgHndlSignon},
    {RXR_AUTH, KzmgHndlAuth},
    {RXR_CHANGE_SP, KzmgHndlChangeSP},
    {RXR_CHANGE_UP, KzmgHndlChangeUP},
    {RXR_LOGON_AS_SUP, KzmgHndlLogonAsSup},
    {RSD_SESSKEY_RECD, KzmgHndlSessKeyRecd},
    {RSD_TIMESTMP_RECD, KzmgHndlTimeStmpRecd},
    {RSD_ID_RECD, KzmgHndlRsdIdRecd},
    {RSD_AUTHENTICATE, KzmgHndlAuthenticate},
};

template <typename T, size_t N> constexpr uint16_t Count(const T (&)[N]) { return N; }

const state S1RXRStates = {"INIT", RXR_STATE_INIT, Count(arInitInputs), arInitInputs};
const state S2RXRStates = {"IDLE", RXR_STATE_IDLE, Count(arIdleInputs), arIdleInputs};

const state *const agprRxrStates[] = {&S1RXRStates, &S2RXRStates};

} // namespace

const statetable RXRStates = {"RXRStates", Count(agprRxrStates), agprRxrStates};
