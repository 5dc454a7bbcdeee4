/* wait.rexx: sign on once another program has delivered the time stamp
 * and the session key (kzmsend timestamp, kzmsend sesskey).  The process
 * takes them as soon as they arrive, whatever the procedure is doing, so
 * it may sleep meanwhile: RSDSignon gives 20 until both are in.  SysSleep
 * comes with Regina (its regutil package); it ends at once on Ctrl-C. */
if RxFuncAdd('InitializeRsdRxApi', 'qvtrxr', 'INITIALIZERSDRXAPI') \= 0 then exit 1
if RxFuncAdd('SysSleep', 'regutil', 'SysSleep') \= 0 then exit 1
call InitializeRsdRxApi
if RSDSetup('COM1') \= 0 then exit 2
say 'waiting for the time stamp and the session key'
do 600                                  /* a minute at most */
  answer = RSDSignon('password1')
  if answer \== 20 then leave           /* the answer, or another code */
  call SysSleep 0.1
end
if answer == 20 then do
  say 'they did not come'
  exit 3
end
say answer
