/* first.rexx: load the package, set the device up, sign on locally. */
rc = RxFuncAdd('InitializeRsdRxApi', 'qvtrxr', 'INITIALIZERSDRXAPI')
if rc \= 0 then do
  if rc = 40 then say 'qvtrxr is not found: see REGINA_ADDON_DIR'
  else if rc = 60 then say 'qvtrxr needs regina: this interpreter loads no packages'
  else say 'RxFuncAdd of qvtrxr:' rc
  exit 1
end
say InitializeRsdRxApi()            /* "0": the ten functions are registered */
say RSDSetup('COM1')                /* "0": the device is set up */
say RSDLocalSignon('secret')        /* "0", or a code */
