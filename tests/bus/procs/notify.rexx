/* Hosts the RXR process, starts kzmsend in the background with the
 * arguments given, and goes on making REXX calls (which is when the
 * process takes its messages) until kzmsend has ended.
 *   regina notify.rexx KZMSEND DIR ARGUMENTS...
 * kzmsend's output goes to DIR/out, its exit status to DIR/rc.
 */
parse arg kzmsend dir args
call RxFuncAdd 'InitializeRsdRxApi', 'qvtrxr', 'INITIALIZERSDRXAPI'
call InitializeRsdRxApi
address system '(' kzmsend args '>' dir'/out 2>&1; echo $? >' dir'/rc.tmp;' ,
               'mv' dir'/rc.tmp' dir'/rc) &'
do calls = 1 to 400 while stream(dir'/rc', 'c', 'query exists') = ''
  call RSDBlockWait 500
  address system 'sleep 0.025'
end
call RSDBlockWait 500  /* what kzmsend posted just before it ended is taken now */
say 'calls' calls
exit 0
