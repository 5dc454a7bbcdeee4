/* The whole system from a procedure: set-up, the keys from another
 * process, sign-on, password change, file authentication, reset.
 * Argument: the file to authenticate.  Prints one "name => value" line a step.
 */
parse arg file
call RxFuncAdd 'InitializeRsdRxApi', 'qvtrxr', 'INITIALIZERSDRXAPI'
call Show 'InitializeRsdRxApi', InitializeRsdRxApi()
call Show 'RSDSetup', RSDSetup('COM1')
address system 'kzmsend timestamp 202612221200'
call Show 'kzmsend timestamp', rc
address system 'kzmsend sesskey K3Y123'
call Show 'kzmsend sesskey', rc
call Show 'RSDBlockWait', RSDBlockWait(-1)
call Show 'RSDSignon', RSDSignon('Pa55w0rdXyZ')
call Show 'RSDChangePswd', RSDChangePswd('N3wPa55w0rdQ')
call Show 'RSDAuth', RSDAuth(file)
call Show 'RSDReset', RSDReset()
call Show 'RSDSignon', RSDSignon('Pa55w0rdXyZ')
exit 0

Show: procedure
  parse arg name, value
  say name '=>' value
  return
